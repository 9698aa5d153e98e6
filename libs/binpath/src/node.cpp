/*
 * Finds Node.js executables by gathering folders in search order and testing each for a runnable
 * "node". PATH comes first, then the extra tool folders, then the version managers, whose installs
 * are sorted by the version in their folder names. The order of the folders decides the order of
 * the result, and which of several paths to the same real file is kept.
 */
#include "quorval/binpath/node.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "quorval/binpath/home.hpp"
#include "quorval/binpath/search.hpp"
#include "quorval/types/text.hpp"

namespace quorval::binpath {
namespace {

namespace fs = std::filesystem;

// Anything from the first '-' or '+' is cut off, so "1-rc2" gives 1. Empty parts, parts with other
// characters and numbers too large for 64 bits give 0.
std::uint64_t version_part(std::string_view part) {
  part = part.substr(0, part.find_first_of("-+"));
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  return error == std::errc() && end == part.data() + part.size() ? value : 0;
}

// Adds the suffix piece by piece and skips empty pieces. A leading slash therefore cannot make the
// suffix absolute, which would replace the base.
fs::path join_suffix(fs::path base, std::string_view suffix) {
  std::size_t start = 0;
  while (start <= suffix.size()) {
    const std::size_t slash = std::min(suffix.find('/', start), suffix.size());
    if (slash > start) base /= std::string(suffix.substr(start, slash - start));
    start = slash + 1;
  }
  return base;
}

}  // namespace

// "v20.11.1" gives (20, 11, 1) and "v18" gives (18, 0, 0). Parts after the third are ignored.
VersionKey version_key(std::string_view text) {
  std::string_view rest = quorval::types::text::trim(text);
  while (!rest.empty() && rest.front() == 'v')
    rest.remove_prefix(1);
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    parts[i] = version_part(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

std::vector<fs::path> versioned_bins(const fs::path& root, std::string_view suffix) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  struct Entry {
    VersionKey key;
    fs::path path;
  };
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    // Only real directories: a link to a version folder is an alias, not an install.
    if (!it->is_directory(status_ec) || it->is_symlink(status_ec)) continue;
    entries.push_back(
        {version_key(quorval::types::text::lossy_utf8(it->path().filename().native())), it->path()});
  }
  // Keys compare as numbers, so 20 comes before 9, which sorting by name would reverse. Folders
  // with equal keys stay in the order they were listed.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key > b.key; });
  std::vector<fs::path> result;
  result.reserve(entries.size());
  for (const Entry& entry : entries)
    result.push_back(join_suffix(entry.path, suffix));
  return result;
}

std::vector<fs::path> node_manager_dirs() {
  const auto home = home_dir();
  // Without a home the result is empty even if variables such as NVM_DIR are set.
  if (!home) return {};
  std::vector<fs::path> dirs;
  dirs.push_back(dir_from_env("N_PREFIX", *home / ".n") / "bin");
  dirs.push_back(dir_from_env("VOLTA_HOME", *home / ".volta") / "bin");
  auto append = [&dirs](std::vector<fs::path> more) { dirs.insert(dirs.end(), more.begin(), more.end()); };
  append(versioned_bins(dir_from_env("NVM_DIR", *home / ".nvm") / "versions" / "node", "bin"));
  append(versioned_bins(dir_from_env("FNM_DIR", *home / ".local" / "share" / "fnm") / "node-versions",
                        "installation/bin"));
  append(versioned_bins(dir_from_env("ASDF_DATA_DIR", *home / ".asdf") / "installs" / "nodejs", "bin"));
  return dirs;
}

std::vector<fs::path> node_candidates() {
  std::vector<fs::path> dirs;
  const char* path = std::getenv("PATH");
  for (fs::path& entry : split_path_value(path != nullptr ? path : "")) {
    // An empty entry would mean the current directory; never search there.
    if (!entry.empty()) dirs.push_back(std::move(entry));
  }
  for (auto& more : {search_dirs(), node_manager_dirs()})
    dirs.insert(dirs.end(), more.begin(), more.end());

  std::vector<fs::path> result;
  std::set<fs::path> seen;
  for (const fs::path& dir : dirs) {
    for (const std::string& name : exe_candidates("node")) {
      fs::path candidate = dir / name;
      if (!is_executable_file(candidate)) continue;
      std::error_code ec;
      // Links are resolved only to recognise duplicates; the result keeps the path as it was
      // found. If resolving fails, the unresolved path serves as the key, so the candidate is not
      // lost.
      fs::path real = fs::canonical(candidate, ec);
      if (ec) real = candidate;
      if (seen.insert(real).second) result.push_back(candidate);
    }
  }
  return result;
}

}  // namespace quorval::binpath
