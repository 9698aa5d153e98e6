/*
 * Takes the lock that guards edits of a file, then clears temporary files left beside that file
 * and its companions. A file is swept only if its name fits is_temp_name and it was last changed
 * before the lock was taken. The order matters: only holding the lock shows that no other writer
 * is still busy. Errors during the sweep are dropped and do not change the result of acquire.
 */
#include "quorval/fileio/edit_lock.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>

namespace quorval::fileio::edit_lock {
namespace {

namespace fs = std::filesystem;

bool all_digits(std::string_view text) {
  // all_of is true for an empty text, hence the separate test. The unsigned char parameter keeps
  // isdigit defined for bytes above 127.
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool all_alnum(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isalnum(c) != 0; });
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Temporary files of `path` last changed before `taken`: left by writers that
// died, since a live writer writes its temporary file only under the lock.
void sweep_stale_temps(const fs::path& path, const timespec& taken) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string target_name = path.filename().string();
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path& entry = it->path();
    if (!is_temp_name(entry.filename().string(), target_name)) continue;
    struct stat info {};
    // lstat judges a link itself, so a link with a fitting name is left alone.
    if (::lstat(entry.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (!before(info.st_mtim, taken)) continue;
    std::error_code ignored;
    fs::remove(entry, ignored);
  }
}

}  // namespace

fs::path lock_path(const fs::path& path) {
  fs::path lock = path;
  // += extends the file name, where /= would add a component: "a.toml" becomes "a.toml.lock".
  lock += ".lock";
  return lock;
}

bool is_temp_name(std::string_view name, std::string_view target_name) {
  if (target_name.empty() || !name.starts_with(target_name)) return false;
  std::string_view rest = name.substr(target_name.size());
  // "<target>.tmp-<letters or digits>": the random name of the file writer.
  if (rest.starts_with(".tmp-")) return all_alnum(rest.substr(5));
  // "<target>.<pid>.<sequence>.tmp"
  if (!rest.starts_with('.') || !rest.ends_with(".tmp")) return false;
  // Takes off the leading dot and the trailing ".tmp", five characters together: ".412.7.tmp"
  // leaves "412.7", then "412" and "7". For a bare ".tmp" the count wraps around, substr clamps it
  // to "tmp", and the missing dot refuses the name.
  rest = rest.substr(1, rest.size() - 5);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  return all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}

std::expected<FileLock, std::error_code> acquire(const fs::path& path,
                                                 const std::vector<fs::path>& companions) {
  auto lock = FileLock::acquire(lock_path(path));
  if (!lock) return lock;
  timespec taken{};
  ::clock_gettime(CLOCK_REALTIME, &taken);
  sweep_stale_temps(path, taken);
  for (const fs::path& companion : companions)
    sweep_stale_temps(companion, taken);
  return lock;
}

}  // namespace quorval::fileio::edit_lock
