#pragma once
// libcurl, loaded when the first transfer needs it rather than with the program: with the TLS,
// directory and SSH libraries it brings it is a good part of what the dynamic loader does before
// the program can start, and most starts make no transfer at all.
#include <curl/curl.h>

#include <expected>
#include <string>

namespace murrelix::support {

struct Curl {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The library, loaded and globally initialised on the first call; otherwise why it cannot be.
// Any thread.
std::expected<const Curl*, std::string> curl();

}  // namespace murrelix::support
