/*
 * Works out where per-brand data lives, both under the home directory and inside a workspace. The
 * brand comes from the environment or from the caller, and the functions ending in _from_env look
 * it up and hand it to their plain counterparts. Write paths always use the brand's own folder,
 * while resolve functions may fall back to the default brand's folder if only that one exists.
 * Nothing is created here; the disk is touched only for existence checks.
 */
#include "quorval/runtime_env/storage_namespace.hpp"

#include <cstdlib>
#include <optional>

#include "fs_io.hpp"
#include "quorval/binpath/home.hpp"
#include "text.hpp"

namespace quorval::runtime_env::storage_namespace {
namespace {

// A variable that is unset, not UTF-8 or blank counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // Null is tested first because the UTF-8 check reads the string.
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Falls back to /tmp when no home directory is found, so callers always get a path.
Path home_or_tmp() {
  return binpath::home_dir().value_or(Path("/tmp"));
}

bool is_default(std::string_view brand) {
  return brand == kDefaultBrand;
}

Path legacy_meta_dir(const Path& workspace) {
  return workspace / text::concat({".", kDefaultBrand});
}

// The primary path wins if it exists, and also if neither path does, so a new workspace gets the
// brand's own location. For brand "acme" with only the legacy file present, the legacy path is
// returned. The default brand skips the second lookup because its legacy path is the same one.
Path prefer_existing(const Path& primary, std::string_view brand, const Path& legacy) {
  if (fs_io::exists(primary) || is_default(brand)) return primary;
  return fs_io::exists(legacy) ? legacy : primary;
}

}  // namespace

// The explicit length 3 keeps the NUL byte in the search set; without it the view would end before
// the NUL. "acme" and "a..b" pass, while "", "..", "a/b" and "a\b" are refused.
bool is_single_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string brand_short_name_from_env() {
  auto brand = env_text("QUORVAL_BRAND_SHORT_NAME");
  // The brand names directories; a value that could leave them is ignored.
  if (!brand || !is_single_path_component(*brand)) return std::string(kDefaultBrand);
  return *brand;
}

// Tries the display name variable first, then the brand. Brand "acme" with no display name shows
// as "acme"; the default brand shows its own fixed display name.
std::string brand_display_name_from_env() {
  if (auto name = env_text("QUORVAL_APP_DISPLAY_NAME")) return *name;
  std::string brand = brand_short_name_from_env();
  return is_default(brand) ? std::string(kDefaultDisplayName) : brand;
}

// KESHD_HOME is used as given after trimming, without the single-component check, since it is a
// whole path and not a folder name.
Path keshd_home_from_env() {
  if (auto home = env_text("KESHD_HOME")) return Path(*home);
  return keshd_home_for_brand(brand_short_name_from_env());
}

Path keshd_home_for_brand(std::string_view brand) {
  return home_or_tmp() / text::concat({".", resolve_keshd_dir_name(brand)});
}

// The default brand has no suffix: it gives "keshd", and "acme" gives "keshd-acme". The home path
// adds a leading dot, as in ".keshd-acme".
std::string resolve_keshd_dir_name(std::string_view brand) {
  return is_default(brand) ? std::string("keshd") : text::concat({"keshd-", brand});
}

Path brand_home_dir(std::string_view brand) {
  return home_or_tmp() / text::concat({".", brand});
}

std::string workspace_meta_dir_name(std::string_view brand) {
  return text::concat({".", brand});
}

std::string workspace_config_file_name(std::string_view brand) {
  return text::concat({brand, ".json"});
}

// The brand appears twice: "acme" gives <workspace>/.acme/acme.json.
Path workspace_config_path(const Path& workspace, std::string_view brand) {
  return workspace / workspace_meta_dir_name(brand) / workspace_config_file_name(brand);
}

Path workspace_config_path_from_env(const Path& workspace) {
  return workspace_config_path(workspace, brand_short_name_from_env());
}

// The fallback differs in both folder and file name, since each is built from the default brand.
Path resolve_workspace_config_path(const Path& workspace, std::string_view brand) {
  return prefer_existing(workspace_config_path(workspace, brand), brand,
                         workspace_config_path(workspace, kDefaultBrand));
}

Path resolve_workspace_config_path_from_env(const Path& workspace) {
  return resolve_workspace_config_path(workspace, brand_short_name_from_env());
}

// No existence check, so writes go to the brand's folder even while reads still resolve to the
// legacy one. The last argument must be relative: joining an absolute path would discard the
// workspace prefix.
Path workspace_meta_write_path(const Path& workspace, std::string_view brand, const Path& relative) {
  return workspace / workspace_meta_dir_name(brand) / relative;
}

Path workspace_meta_write_path_from_env(const Path& workspace, const Path& relative) {
  return workspace_meta_write_path(workspace, brand_short_name_from_env(), relative);
}

Path resolve_workspace_meta_path(const Path& workspace, std::string_view brand, const Path& relative) {
  return prefer_existing(workspace_meta_write_path(workspace, brand, relative), brand,
                         legacy_meta_dir(workspace) / relative);
}

Path resolve_workspace_meta_path_from_env(const Path& workspace, const Path& relative) {
  return resolve_workspace_meta_path(workspace, brand_short_name_from_env(), relative);
}

// Roots are in order of preference, the brand's folder first and the legacy folder second. The
// default brand gets a single root. The folders may not exist.
std::vector<Path> workspace_meta_read_roots(const Path& workspace, std::string_view brand) {
  std::vector<Path> roots{workspace / workspace_meta_dir_name(brand)};
  if (!is_default(brand) && legacy_meta_dir(workspace) != roots.front()) {
    roots.push_back(legacy_meta_dir(workspace));
  }
  return roots;
}

}  // namespace quorval::runtime_env::storage_namespace
