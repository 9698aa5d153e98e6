/*
 * Works out where pi is installed and reads versions from package manifests. An override in
 * daemon.toml replaces pi's package directory but not node_modules_dir, which stays under the
 * cache.
 */
#include "toolchain/pi_layout.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "quorval/fileio/read.hpp"
#include "toolchain/agent_settings.hpp"

namespace keshd::toolchain {

namespace fs = std::filesystem;

fs::path pi_dir(const Layout& layout) {
  return layout.cache_dir() / "pi";
}

fs::path node_modules_dir(const Layout& layout) {
  return pi_dir(layout) / "node_modules";
}

std::optional<fs::path> configured_package_root(const Layout& layout) {
  return pi_agent_path_setting(layout, "package_root");
}

bool pi_is_managed(const Layout& layout) {
  return !configured_package_root(layout).has_value();
}

fs::path package_root(const Layout& layout) {
  if (auto configured = configured_package_root(layout)) return *configured;
  return node_modules_dir(layout) / "@earendil-works" / "pi-coding-agent";
}

std::optional<std::string> read_text(const fs::path& path) {
  auto text = quorval::fileio::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> installed_version(const Layout& layout) {
  auto manifest = read_text(package_root(layout) / "package.json");
  // A plain text search for the quoted name, made before any parsing, so an overridden root
  // without that name in its manifest gives no version.
  if (!manifest || manifest->find("\"@earendil-works/pi-coding-agent\"") == std::string::npos) {
    return std::nullopt;
  }
  return version_of_manifest(*manifest);
}

std::optional<std::string> version_of_manifest(std::string_view text) {
  // The false argument turns exceptions off: broken JSON gives a discarded value, which is not an
  // object and so ends as nothing.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  auto found = document.find("version");
  if (found == document.end() || !found->is_string()) return std::nullopt;
  // This views the string inside document, so the result has to be copied out before returning.
  const std::string_view version = text::trim(found->get_ref<const std::string&>());
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

}  // namespace keshd::toolchain
