#include "stores/store_file.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/log.hpp"

namespace murrelix::stores {

std::expected<void, std::string> replace_store_file(const std::filesystem::path& path, std::string_view content,
                                                    std::string_view log_target,
                                                    const std::function<bool(std::string_view)>& valid) {
  struct stat st {};
  bool keep_old = false;
  if (::stat(path.c_str(), &st) == 0) {
    auto text = support::read_text_file(path);
    keep_old = !text || !valid(*text);
  }
  if (!keep_old) return support::write_file_atomic(path, content);
  // The old file stays at its name until the new content is durable and the old one kept.
  return support::write_file_atomic(
      path, content, [&](const std::filesystem::path& target) -> std::expected<void, std::string> {
        auto aside = support::keep_aside_corrupt(target);
        if (aside.empty()) {
          support::logger(log_target)->warn("Die unlesbare Datei {} konnte nicht beiseitegelegt werden", path.string());
          return std::unexpected(fmt::format(
              "Die unlesbare Datei {} konnte nicht beiseitegelegt werden und bleibt unverändert", path.string()));
        }
        support::logger(log_target)->warn("Die unlesbare Datei {} wurde als {} aufbewahrt", path.string(),
                                          aside.string());
        return {};
      });
}

}  // namespace murrelix::stores
