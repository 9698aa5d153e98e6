#pragma once

// Every place on disk whose name depends on the product brand: the daemon home,
// the brand home, a workspace's metadata directory and its configuration file.
// The brand comes from the environment, so several brands live side by side;
// readers of another brand fall back to the default brand's workspace files.
// Nothing is cached: each call reads the environment afresh.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::runtime_env::storage_namespace {

using Path = std::filesystem::path;

inline constexpr std::string_view kDefaultBrand = "quorval";
inline constexpr std::string_view kDefaultDisplayName = "Quorval";

// True when `name` can stand as one path component: not empty, not "." or
// "..", and without "/", "\" or NUL. Names read from files or the environment
// that fail this are treated as unset.
bool is_single_path_component(std::string_view name);

// QUORVAL_BRAND_SHORT_NAME trimmed, or "quorval".
std::string brand_short_name_from_env();
// QUORVAL_APP_DISPLAY_NAME trimmed, else "Quorval" for the default brand and
// the short name itself for another one.
std::string brand_display_name_from_env();
// KESHD_HOME trimmed and taken literally, else the brand's default.
Path keshd_home_from_env();

Path keshd_home_for_brand(std::string_view brand);
std::string resolve_keshd_dir_name(std::string_view brand);
Path brand_home_dir(std::string_view brand);
std::string workspace_meta_dir_name(std::string_view brand);
std::string workspace_config_file_name(std::string_view brand);

Path workspace_config_path(const Path& workspace, std::string_view brand);
Path workspace_config_path_from_env(const Path& workspace);
// The configuration file to read: the brand's own when it exists, else the
// default brand's when that exists, else the brand's own.
Path resolve_workspace_config_path(const Path& workspace, std::string_view brand);
Path resolve_workspace_config_path_from_env(const Path& workspace);

// Always inside the given brand's metadata directory.
Path workspace_meta_write_path(const Path& workspace, std::string_view brand, const Path& relative);
Path workspace_meta_write_path_from_env(const Path& workspace, const Path& relative);
// The metadata path to read, with the same fallback as the configuration file.
Path resolve_workspace_meta_path(const Path& workspace, std::string_view brand, const Path& relative);
Path resolve_workspace_meta_path_from_env(const Path& workspace, const Path& relative);

// Metadata directories to read from, in order.
std::vector<Path> workspace_meta_read_roots(const Path& workspace, std::string_view brand);

}  // namespace quorval::runtime_env::storage_namespace
