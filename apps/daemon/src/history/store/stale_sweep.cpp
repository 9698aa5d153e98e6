/*
 * Lists a folder once and unlinks the history files whose last write is old enough, counting only
 * successful removals. Status and deletion go through the same open folder descriptor, so both act
 * on one folder even if its path changes meanwhile. A folder that cannot be opened or listed gives
 * 0.
 */
#include "history/store/stale_sweep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorval/fileio/at.hpp"

namespace keshd::history::store {

namespace at = quorval::fileio::at;

namespace {

bool is_history_name(const std::string& name) {
  return std::filesystem::path(name).extension() == ".bin";
}

std::chrono::system_clock::time_point modified_at(const struct stat& info) {
  const auto since_epoch =
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace

std::size_t remove_stale_files(const std::filesystem::path& dir, std::chrono::system_clock::time_point now) {
  auto folder = at::open_dir_path(dir);
  if (!folder) return 0;
  auto entries = at::list(folder->get());
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const at::Entry& entry : *entries) {
    if (!is_history_name(entry.name)) continue;
    struct stat info {};
    if (::fstatat(folder->get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto modified = modified_at(info);
    // A file aged exactly kStaleAfter, 2592000 seconds, is removed; one second less and it stays.
    if (modified > now || now - modified < kStaleAfter) continue;
    // Without AT_REMOVEDIR: a folder at such a name is not a history file.
    if (::unlinkat(folder->get(), entry.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace keshd::history::store
