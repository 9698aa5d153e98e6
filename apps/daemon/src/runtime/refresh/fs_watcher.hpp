#pragma once

// FsWatcher: our small layer over Linux inotify for the refresh watchers.
// A directory is armed recursively (it and every folder below it, folders
// created later included) or alone (its own entries only). The callback runs
// on the watcher's own thread with the paths of one batch of changes
// (created, written, removed, moved, attribute changes; reads are never
// reported) and must only hand them on. A directory reached under several
// armed names (a link and its real path, nested trees) is reported under
// each of them. Links below an armed directory are not followed.
//
// An overflow of the kernel's queue is dropped like any other facility
// error: the next change is reported again.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace keshd::runtime::refresh {

class FsWatcher {
 public:
  using Callback = std::function<void(std::vector<std::filesystem::path> paths)>;

  // Starts the reading thread; an error text when inotify is unavailable.
  static std::expected<std::unique_ptr<FsWatcher>, std::string> create(Callback callback);

  struct Impl;
  explicit FsWatcher(std::unique_ptr<Impl> impl);
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;
  // Stops and joins the reading thread; the callback is not called after.
  ~FsWatcher();

  // Fails when `directory` itself cannot be watched (missing, not a
  // directory, no permission, no watch left); folders below it that cannot
  // be watched are skipped.
  std::expected<void, std::string> arm(const std::filesystem::path& directory, bool recursive);
  // Forgets `directory` as an armed name; an error when it was not armed.
  std::expected<void, std::string> disarm(const std::filesystem::path& directory);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace keshd::runtime::refresh
