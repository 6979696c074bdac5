#include "support/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace murrelix::support {
namespace {

struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::err;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> rules;  // target prefix -> level

  spdlog::level::level_enum level_for(std::string_view target) const {
    std::size_t best = 0;
    auto level = fallback;
    for (const auto& [prefix, lvl] : rules) {
      bool matches = target == prefix ||
                     (target.starts_with(prefix) && target.substr(prefix.size()).starts_with("::"));
      if (matches && prefix.size() >= best) {
        best = prefix.size();
        level = lvl;
      }
    }
    return level;
  }
};

bool parse_level(std::string_view text, spdlog::level::level_enum& out) {
  static const std::map<std::string_view, spdlog::level::level_enum> names = {
      {"error", spdlog::level::err}, {"warn", spdlog::level::warn},   {"info", spdlog::level::info},
      {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace}, {"off", spdlog::level::off}};
  auto it = names.find(text);
  if (it == names.end()) return false;
  out = it->second;
  return true;
}

Filter parse_filter(const char* env) {
  Filter f;
  if (env == nullptr) return f;
  std::string_view rest(env);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    spdlog::level::level_enum lvl;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(item, lvl)) f.fallback = lvl;
      else f.rules.emplace_back(std::string(item), spdlog::level::trace);  // bare target: everything
    } else if (parse_level(item.substr(eq + 1), lvl)) {
      f.rules.emplace_back(std::string(item.substr(0, eq)), lvl);
    }
  }
  return f;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO ";
    case spdlog::level::warn: return "WARN ";
    default: return "ERROR";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

std::string indent_continuations(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool colour = false;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto secs = std::chrono::system_clock::to_time_t(msg.time);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    std::string_view text(msg.payload.data(), msg.payload.size());
    std::string line;
    if (colour) {
      line = fmt::format("\x1b[2m[\x1b[0m{} {}{}\x1b[0m {}\x1b[2m]\x1b[0m ", when, level_colour(msg.level),
                         level_name(msg.level), target);
      line += indent_continuations(text);
    } else {
      line = format_record(when, msg.level, target, text);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

struct Registry {
  std::mutex mutex;
  Filter filter;
  std::shared_ptr<StderrSink> sink = std::make_shared<StderrSink>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  bool initialised = false;

  void configure() {
    filter = parse_filter(std::getenv("MURRELIX_LOG"));
    const char* style = std::getenv("MURRELIX_LOG_STYLE");
    std::string_view s = style ? style : "auto";
    sink->colour = s == "always" || (s != "never" && isatty(STDERR_FILENO));
    for (auto& [name, log] : loggers) log->set_level(filter.level_for(name));
    initialised = true;
  }
};

// Never destroyed: a worker still running while the process exits may log.
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

}  // namespace

void init_logging() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.configure();
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.initialised) r.configure();
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto log = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  log->set_level(r.filter.level_for(target));
  log->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), log);
  return log;
}

std::string format_record(std::string_view utc_time, spdlog::level::level_enum level,
                          std::string_view target, std::string_view message) {
  return fmt::format("[{} {} {}] {}", utc_time, level_name(level), target, indent_continuations(message));
}

std::string_view preview_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace murrelix::support
