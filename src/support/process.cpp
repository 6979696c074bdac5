#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "support/files.hpp"

extern char** environ;

namespace murrelix::support {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::chrono::milliseconds::rep> g_time_limit{kProcessTimeLimit.count()};

// Readable once the child has exited; -1 where the kernel has none (then exits are polled).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Leaves the child unreaped: while it is a zombie its pid, and so its group id, stay taken and
// the group can be signalled safely.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} Sekunden", limit.count() / 1000);
  return fmt::format("{} Millisekunden", limit.count());
}

struct Pipe {
  int fd = -1;
  std::string* sink = nullptr;
  std::size_t* total = nullptr;  // bytes taken from both pipes so far
  bool* overflow = nullptr;      // set once the output limit is passed

  // Reads what is there. False once the pipe is at its end (and closed). Stops reading once the
  // output limit is passed; the pipe then stays open.
  bool drain() {
    char buf[16384];
    while (!*overflow) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        auto n = static_cast<std::size_t>(got);
        if (n > kProcessOutputLimit - *total) {
          *overflow = true;
          return true;
        }
        *total += n;
        sink->append(buf, n);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return true;
      ::close(fd);
      fd = -1;
      return false;
    }
    return true;
  }
};

}  // namespace

std::chrono::milliseconds process_time_limit() { return std::chrono::milliseconds(g_time_limit.load()); }

void set_process_time_limit(std::chrono::milliseconds limit) { g_time_limit.store(limit.count()); }

std::expected<ProcessOutput, ProcessError> run_process(const std::vector<std::string>& argv) {
  return run_process(argv, process_time_limit());
}

std::expected<ProcessOutput, ProcessError> run_process(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds time_limit) {
  if (argv.empty()) return std::unexpected(ProcessError{EINVAL, os_error_text(EINVAL)});
  const auto deadline = Clock::now() + time_limit;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(ProcessError{errno, os_error_text(errno)});
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(ProcessError{e, os_error_text(e)});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // A group of its own: what the program starts can be ended with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(ProcessError{rc, os_error_text(rc)});
  }

  ProcessOutput result;
  std::size_t total = 0;
  bool overflow = false;
  Pipe pipes[2] = {{out_pipe[0], &result.out, &total, &overflow}, {err_pipe[0], &result.err, &total, &overflow}};
  for (auto& p : pipes) ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) | O_NONBLOCK);
  int pidfd = open_pidfd(pid);
  bool exited = false, timed_out = false, held = false;
  int poll_error = 0;
  auto open_pipes = [&] { return std::ranges::count_if(pipes, [](const Pipe& p) { return p.fd >= 0; }); };

  while (!(exited && open_pipes() == 0)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    for (auto& p : pipes)
      if (p.fd >= 0) fds[n++] = {p.fd, POLLIN, 0};
    const bool watch_exit = !exited && pidfd >= 0;
    if (watch_exit) fds[n++] = {pidfd, POLLIN, 0};
    // Without a pidfd the exit is looked for every few milliseconds.
    auto wait = watch_exit || exited ? left : std::min(left, std::chrono::milliseconds(5));
    if (::poll(fds, n, static_cast<int>(std::min<long long>(wait.count(), 1 << 30))) < 0 && errno != EINTR) {
      poll_error = errno;
      break;
    }
    for (auto& p : pipes)
      if (p.fd >= 0) p.drain();
    if (overflow) break;
    if (!exited && (pidfd >= 0 ? (fds[n - 1].revents & POLLIN) != 0 : has_exited(pid))) {
      exited = true;
      // Whatever it wrote is in the pipes now; a pipe still open belongs to something it left running.
      for (auto& p : pipes)
        if (p.fd >= 0 && p.drain()) held = true;
      if (held || overflow) break;
    }
  }
  if (timed_out || held || overflow || poll_error) {
    ::kill(-pid, SIGKILL);
    if (!exited) ::kill(pid, SIGKILL);  // also when it left its group
  }
  for (auto& p : pipes)
    if (p.fd >= 0) ::close(p.fd);
  if (pidfd >= 0) ::close(pidfd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out)
    return std::unexpected(ProcessError{
        ETIMEDOUT, fmt::format("{} hat nicht innerhalb von {} geantwortet und wurde beendet", argv[0],
                               limit_text(time_limit))});
  if (overflow) {
    return std::unexpected(ProcessError{
        EFBIG, fmt::format("{} hat mehr als {} MiB ausgegeben und wurde beendet", argv[0], kProcessOutputLimit >> 20)});
  }
  if (poll_error) return std::unexpected(ProcessError{poll_error, os_error_text(poll_error)});
  result.exited_normally = WIFEXITED(status);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace murrelix::support
