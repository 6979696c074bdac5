#include "support/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "support/text.hpp"

namespace murrelix::support {
namespace fs = std::filesystem;

namespace {
fs::path xdg_home(const char* var, const char* fallback_below_home) {
  if (const char* v = std::getenv(var); v && *v && v[0] == '/') return fs::path(v);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / fallback_below_home;
  return fs::path(".");
}
}  // namespace

fs::path config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }
fs::path data_home() { return xdg_home("XDG_DATA_HOME", ".local/share"); }

fs::path app_dir(const fs::path& base) {
  fs::path dir = base / app_folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!valid_utf8(out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

namespace {

std::expected<fs::path, std::string> follow_links(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return std::unexpected(os_error_text(ELOOP));
}

fs::path folder_of(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

// Temporary files "<name>.tmp-<pid>-<n>" whose process is gone are what a killed save left behind;
// those of running processes may still be in use.
void remove_leftover_temporaries(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(path), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    auto dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) continue;
    auto digits = [](std::string_view d) { return d.find_first_not_of("0123456789") == std::string_view::npos; };
    if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)) || dash > 9) continue;
    auto pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM) continue;
    ::unlink(it->path().c_str());
  }
}

void sync_folder(const fs::path& path) {
  if (int dfd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view content,
                                                   const BeforeReplace& before_replace) {
  static std::atomic<unsigned> counter{0};
  auto target = follow_links(path);
  if (!target) return std::unexpected(target.error());
  remove_leftover_temporaries(*target);
  struct stat old {};
  bool replaces = ::stat(target->c_str(), &old) == 0;
  fs::path tmp = *target;
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  // Private: the stores hold dictated text. A replaced file's permission bits are set before the rename.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t put = ::write(fd, content.data() + done, content.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(put);
  }
  if (replaces && ::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (before_replace) {
    if (auto r = before_replace(*target); !r) {
      ::unlink(tmp.c_str());
      return r;
    }
  }
  if (::rename(tmp.c_str(), target->c_str()) != 0) return fail(errno);
  // Make the rename itself durable.
  sync_folder(*target);
  return {};
}

fs::path keep_aside_corrupt(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  fs::path aside = path;
  aside += fmt::format(".corrupt-{}", stamp);
  for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) {
    aside = path;
    aside += fmt::format(".corrupt-{}-{}", stamp, n);
  }
  if (::link(path.c_str(), aside.c_str()) != 0) {
    // A second name for the same file is the cheap way; a copy serves where links are not allowed.
    if (!fs::copy_file(path, aside, ec)) return {};
    int fd = ::open(aside.c_str(), O_RDONLY | O_CLOEXEC);
    bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) {
      ::unlink(aside.c_str());
      return {};
    }
  }
  sync_folder(aside);
  return aside;
}

}  // namespace murrelix::support
