/*
 * Finds programs by walking ordered lists of folders and returning the first executable file, and
 * builds a PATH value that adds common install folders to the inherited one. The find and resolve
 * functions go through find_with, while find_in_path splits the augmented PATH again; both paths
 * end in find_in_dir. Environment variables and files are read anew on each call and nothing is
 * cached here, so a result holds only for the moment it was made.
 */
#include "quorval/binpath/search.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "quorval/binpath/home.hpp"
#include "quorval/types/text.hpp"

namespace quorval::binpath {
namespace {

std::string path_env() {
  const char* value = std::getenv("PATH");
  return value != nullptr ? std::string(value) : std::string();
}

bool contains(const std::vector<Path>& list, const Path& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// An empty directory would make the lookup relative to the current directory,
// which a program search must never do.
std::optional<Path> find_in_dir(const Path& dir, std::string_view program) {
  if (dir.empty()) return std::nullopt;
  for (const std::string& name : exe_candidates(program)) {
    Path candidate = dir / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Path> search_dirs() {
  std::vector<Path> dirs;
  // Without a home folder the list is just the two system folders.
  if (auto home = home_dir()) {
    dirs.push_back(*home / ".local" / "bin");
    dirs.push_back(*home / ".npm-global" / "bin");
    dirs.push_back(*home / "bin");
  }
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  return dirs;
}

Path dir_from_env(const char* variable, const Path& default_dir) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return default_dir;
  return Path(value);
}

std::vector<std::string> exe_candidates(std::string_view program) {
  return {std::string(program)};
}

std::string spawn_name(std::string_view program) {
  return std::string(program);
}

bool is_executable_file(const Path& path) {
  struct stat info {};
  // stat follows links, so a link to a program counts as one, while a broken link fails here.
  if (::stat(path.c_str(), &info) != 0) return false;
  // Any one of the three execute bits is enough; whether this process may run the file is not
  // asked.
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<Path> find_with(std::string_view program, const std::vector<Path>& first,
                              const std::vector<Path>& second) {
  // Walks pointers because a braced list of the vectors themselves would copy both.
  for (const auto* list : {&first, &second}) {
    for (const Path& dir : *list) {
      if (auto found = find_in_dir(dir, program)) return found;
    }
  }
  return std::nullopt;
}

std::optional<Path> find(std::string_view program, const std::vector<Path>& dirs) {
  return find_with(program, dirs, search_dirs());
}

std::string resolve_binary_with(std::string_view program, const std::optional<std::string>& configured,
                                const std::vector<Path>& first, const std::vector<Path>& second) {
  // "claude" is the historical default of the setting; it means "search for me".
  if (configured && !configured->empty() && *configured != "claude") return *configured;
  if (auto found = find_with(program, first, second))
    return quorval::types::text::lossy_utf8(found->native());
  return std::string(program);
}

std::string resolve_binary(std::string_view program, const std::optional<std::string>& configured,
                           const std::vector<Path>& dirs) {
  return resolve_binary_with(program, configured, dirs, search_dirs());
}

std::vector<Path> split_path_value(std::string_view value) {
  std::vector<Path> entries;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = value.find(':', start);
    // At the last entry colon is npos, and substr cuts the oversized count at the end of the
    // value. "a::b:" gives "a", "", "b" and "", so callers must deal with empty entries.
    entries.emplace_back(std::string(value.substr(start, colon - start)));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return entries;
}

std::string augmented_path_led_by(const std::optional<Path>& leading) {
  const std::string original = path_env();
  std::vector<Path> list;
  if (leading && !leading->empty()) list.push_back(*leading);
  for (const Path& entry : split_path_value(original)) {
    // An empty entry means "the current directory" to every PATH search.
    if (entry.empty()) continue;
    // Drops later copies of the leading folder only; other repeats in PATH stay as inherited.
    if (leading && entry == *leading) continue;
    list.push_back(entry);
  }
  for (const Path& dir : search_dirs()) {
    if (!contains(list, dir)) list.push_back(dir);
  }
  std::string joined;
  for (const Path& entry : list) {
    // A reader would split such an entry in two, so the whole joined value is given up. Entries
    // from PATH were already split at colons, so only the leading folder or a home folder can
    // cause this.
    if (entry.native().find(':') != std::string::npos) return original;
    if (!joined.empty()) joined += ':';
    joined += entry.native();
  }
  return joined;
}

std::optional<Path> find_in_path(std::string_view program, const std::optional<Path>& leading) {
  for (const Path& dir : split_path_value(augmented_path_led_by(leading))) {
    if (auto found = find_in_dir(dir, program)) return found;
  }
  return std::nullopt;
}

}  // namespace quorval::binpath
