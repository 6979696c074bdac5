#include "stores/history.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "stores/store_file.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace murrelix::history {
namespace fs = std::filesystem;
using support::Json;

namespace {

// The main thread's operations (delete, clear) wait this long for the file, a dictation's
// addition on its worker longer; then the answer is the error below.
constexpr auto kMainThreadWait = std::chrono::milliseconds(500);
constexpr auto kWorkerWait = std::chrono::seconds(5);
constexpr std::string_view kLockedText =
    "Der Verlauf wird gerade von einem anderen Vorgang verwendet. Bitte später erneut versuchen.";

// Serialises every load-change-save of the history file within the process.
std::timed_mutex& file_mutex() {
  static std::timed_mutex m;
  return m;
}

// The same across processes: a second instance runs when there is no session bus. An advisory
// lock on a file beside the store, which stays (removing it would let a waiter lock a stale file).
// Never waited for without bound: a process that holds it and hangs must not freeze the window.
class ProcessLock {
 public:
  explicit ProcessLock(std::chrono::steady_clock::time_point until) {
    fs::path path = history_path();
    path += ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Without the lock file the save that follows fails and reports why.
    if (fd_ < 0) {
      held_ = true;
      return;
    }
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        held_ = true;  // a file system without locks: as before, go on unlocked
        return;
      }
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(pause);
    }
  }
  ~ProcessLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Both locks, the process's first so that its own threads do not queue on the file.
class ExclusiveSection {
 public:
  explicit ExclusiveSection(std::chrono::steady_clock::duration wait)
      : until_(std::chrono::steady_clock::now() + wait), threads_(file_mutex(), until_) {
    if (threads_.owns_lock()) processes_.emplace(until_);
  }
  // Empty when both locks are held; otherwise the text for the caller.
  std::expected<void, std::string> entered() const {
    if (processes_ && processes_->held()) return {};
    return std::unexpected(std::string(kLockedText));
  }

 private:
  std::chrono::steady_clock::time_point until_;
  std::unique_lock<std::timed_mutex> threads_;
  std::optional<ProcessLock> processes_;
};

// After read_record: reports the first required field that was not given.
std::expected<void, std::string> check_required(const Json& value, std::span<const support::Field> fields,
                                                std::span<const bool> seen, std::span<const bool> required,
                                                std::string_view what) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    if (value.is_array())
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with {} elements", value.size(), what, fields.size()));
    if (required[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
  }
  return {};
}

std::expected<HistoryEntry, std::string> read_entry(const Json& value) {
  HistoryEntry e;
  bool seen[6] = {};
  const support::Field fields[] = {
      support::field("id", e.id, support::read_u64, &seen[0]),
      support::field("timestamp", e.timestamp, support::read_string, &seen[1]),
      support::field("raw_text", e.raw_text, support::read_string, &seen[2]),
      support::field("cleaned_text", e.cleaned_text, support::nullable(support::read_string), &seen[3]),
      support::field("model", e.model, support::read_string, &seen[4]),
      support::field("duration_secs", e.duration_secs, support::read_f32, &seen[5]),
  };
  static constexpr bool required[6] = {true, true, true, false, true, true};
  if (auto r = support::read_record(value, fields, "struct HistoryEntry"); !r) return std::unexpected(r.error());
  if (auto r = check_required(value, fields, seen, required, "struct HistoryEntry"); !r)
    return std::unexpected(r.error());
  return e;
}

std::expected<std::vector<HistoryEntry>, std::string> read_entries(const Json& v) {
  if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", support::describe(v)));
  std::vector<HistoryEntry> entries;
  entries.reserve(v.size());
  for (const auto& item : v) {
    auto e = read_entry(item);
    if (!e) return std::unexpected(e.error());
    entries.push_back(std::move(*e));
  }
  return entries;
}

Json entry_json(const HistoryEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["timestamp"] = e.timestamp;
  j["raw_text"] = e.raw_text;
  j["cleaned_text"] = e.cleaned_text ? Json(*e.cleaned_text) : Json(nullptr);
  j["model"] = e.model;
  j["duration_secs"] = support::f32_value(e.duration_secs);
  return j;
}

std::string current_timestamp() {
  if (auto run = support::run_process({"date", "+%Y-%m-%d %H:%M:%S"})) {
    if (auto text = support::trim_white_space(run->out); has_timestamp_form(text)) return text;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return utc_timestamp(secs.count());
}

bool leap(std::uint64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::expected<void, std::string> save_locked(const History& h) {
  return stores::replace_store_file(history_path(), to_pretty_json(h), support::target::lib,
                                    [](std::string_view old) { return from_json_text(old).has_value(); });
}

}  // namespace

bool has_timestamp_form(std::string_view text, bool date_only) {
  constexpr std::string_view form = "0000-00-00 00:00:00";
  if (text.size() != (date_only ? 10 : form.size())) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (form[i] == '0' ? !digit : text[i] != form[i]) return false;
  }
  return true;
}

std::string utc_timestamp(std::int64_t seconds_since_epoch) {
  std::uint64_t s = seconds_since_epoch < 0 ? 0 : static_cast<std::uint64_t>(seconds_since_epoch);
  std::uint64_t days = s / 86400;
  std::uint64_t year = 1970;
  while (days >= (leap(year) ? 366u : 365u)) {
    days -= leap(year) ? 366 : 365;
    ++year;
  }
  const unsigned month_days[12] = {31, leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned month = 1;
  while (month <= 12 && days >= month_days[month - 1]) {
    days -= month_days[month - 1];
    ++month;
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, days + 1, (s % 86400) / 3600,
                     (s % 3600) / 60, s % 60);
}

fs::path history_path() { return support::app_dir(support::data_home()) / "history.json"; }

std::expected<History, std::string> from_json(const Json& value) {
  History h;
  bool seen[2] = {};
  const support::Field fields[] = {
      support::field("entries", h.entries, read_entries, &seen[0]),
      support::field("next_id", h.next_id, support::read_u64, &seen[1]),
  };
  static constexpr bool required[2] = {true, true};
  if (auto r = support::read_record(value, fields, "struct History"); !r) return std::unexpected(r.error());
  if (auto r = check_required(value, fields, seen, required, "struct History"); !r) return std::unexpected(r.error());
  return h;
}

std::expected<History, std::string> from_json_text(std::string_view text) {
  auto value = support::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  return from_json(*value);
}

Json to_json(const History& h) {
  Json j = Json::object();
  j["entries"] = Json::array();
  for (const auto& e : h.entries) j["entries"].push_back(entry_json(e));
  j["next_id"] = h.next_id;
  return j;
}

std::string to_pretty_json(const History& h) { return support::to_pretty(to_json(h)); }
std::string to_compact_json(const History& h) { return support::to_compact(to_json(h)); }

History load() {
  auto path = history_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto text = support::read_text_file(path);
  if (!text) return {};
  auto h = from_json_text(*text);
  return h ? std::move(*h) : History{};
}

std::expected<void, std::string> save(const History& h) {
  ExclusiveSection section(kMainThreadWait);
  if (auto entered = section.entered(); !entered) return entered;
  return save_locked(h);
}

std::expected<void, std::string> add_entry(const std::string& raw_text, const std::optional<std::string>& cleaned_text,
                                           const std::string& model, float duration_secs) {
  // `date` runs outside the lock: it is the slow part and touches no file.
  std::string timestamp = current_timestamp();
  ExclusiveSection section(kWorkerWait);
  if (auto entered = section.entered(); !entered) return entered;
  History h = load();
  HistoryEntry e{h.next_id, std::move(timestamp), raw_text, cleaned_text, model, duration_secs};
  h.entries.insert(h.entries.begin(), std::move(e));
  h.next_id += 1;
  if (h.entries.size() > max_entries) h.entries.resize(max_entries);
  return save_locked(h);
}

std::expected<void, std::string> delete_entry(std::uint64_t id) {
  ExclusiveSection section(kMainThreadWait);
  if (auto entered = section.entered(); !entered) return entered;
  History h = load();
  std::erase_if(h.entries, [id](const HistoryEntry& e) { return e.id == id; });
  return save_locked(h);
}

}  // namespace murrelix::history
