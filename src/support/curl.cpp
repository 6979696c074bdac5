#include "support/curl.hpp"

#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

namespace murrelix::support {
namespace {

// The library's name since its fourth interface version (2006).
constexpr const char* kLibrary = "libcurl.so.4";

struct Loaded {
  Curl api{};
  std::string error;
};

template <typename Fn>
void resolve_symbol(void* lib, const char* name, Fn& slot, std::string& error) {
  slot = reinterpret_cast<Fn>(dlsym(lib, name));
  if (!slot && error.empty()) error = fmt::format("libcurl ohne {}", name);
}

Loaded load() {
  Loaded out;
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    out.error = fmt::format("libcurl konnte nicht geladen werden: {}", why ? why : kLibrary);
    return out;
  }
  Curl& c = out.api;
  std::string& e = out.error;
  resolve_symbol(lib, "curl_easy_init", c.easy_init, e);
  resolve_symbol(lib, "curl_easy_cleanup", c.easy_cleanup, e);
  resolve_symbol(lib, "curl_easy_setopt", c.easy_setopt, e);
  resolve_symbol(lib, "curl_easy_getinfo", c.easy_getinfo, e);
  resolve_symbol(lib, "curl_easy_perform", c.easy_perform, e);
  resolve_symbol(lib, "curl_easy_strerror", c.easy_strerror, e);
  resolve_symbol(lib, "curl_slist_append", c.slist_append, e);
  resolve_symbol(lib, "curl_slist_free_all", c.slist_free_all, e);
  auto* global_init = reinterpret_cast<decltype(&curl_global_init)>(dlsym(lib, "curl_global_init"));
  if (!global_init && e.empty()) e = "libcurl ohne curl_global_init";
  if (!e.empty()) return out;
  // The library stays loaded for the rest of the process.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) e = c.easy_strerror(rc);
  return out;
}

}  // namespace

std::expected<const Curl*, std::string> curl() {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  if (!loaded.error.empty()) return std::unexpected(loaded.error);
  return &loaded.api;
}

}  // namespace murrelix::support
