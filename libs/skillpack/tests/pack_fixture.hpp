#pragma once

// Shared helpers of the skill-pack tests: building folders on disk, taking
// a snapshot of a whole tree, and a FileOps that fails at a chosen step.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorval/skillpack/file_ops.hpp"
#include "quorval/testing/files.hpp"

namespace quorval::skillpack::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  quorval::testing::write_text(path, content, mode);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void make_symlink(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

// Gives every regular file below `root` the same modification time, so that
// manifests taken in different rounds of a test are equal.
inline void pin_times(const fs::path& root) {
  const timespec when[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && !it->is_symlink()) {
      ASSERT_EQ(::utimensat(AT_FDCWD, it->path().c_str(), when, 0), 0);
    }
  }
}

// One entry of a tree snapshot: "dir", "file <mode> <content>" or
// "link -> <target>".
using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot snapshot(const fs::path& root) {
  TreeSnapshot tree;
  if (!fs::exists(fs::symlink_status(root))) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[rel] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      tree[rel] = "dir";
    } else {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      std::ostringstream mode;
      mode << std::oct << (st.st_mode & 07777);
      tree[rel] = "file " + mode.str() + " " + read_text(it->path());
    }
  }
  return tree;
}

// Passes every call to the real file system except the `fail_at`-th one
// (counting from 1), which fails with EIO; with `fail_after` set, every call
// from then on fails too.
class FailingFileOps final : public FileOps {
 public:
  explicit FailingFileOps(int fail_at, bool fail_after = false)
      : fail_at_(fail_at), fail_after_(fail_after) {}

  // Fails every call from the first create_directories(`dir`) on.
  static FailingFileOps from_create_directories(fs::path dir) {
    FailingFileOps ops(-1, true);
    ops.trigger_ = std::move(dir);
    return ops;
  }

  int calls() const { return calls_; }
  bool failed() const { return failed_; }

  std::expected<void, IoError> create_directories(const fs::path& dir) override {
    if (trigger_ && !failed_ && dir == *trigger_) fail_at_ = calls_ + 1;
    if (step()) return injected();
    return real().create_directories(dir);
  }
  std::expected<std::vector<std::string>, IoError> list_directory(const fs::path& dir) override {
    if (step()) return std::unexpected(injected().error());
    return real().list_directory(dir);
  }
  std::expected<void, IoError> copy_file(const fs::path& from, const fs::path& to) override {
    if (step()) return injected();
    return real().copy_file(from, to);
  }
  std::expected<void, IoError> create_symlink(const fs::path& target, const fs::path& link) override {
    if (step()) return injected();
    return real().create_symlink(target, link);
  }
  std::expected<void, IoError> write_file(const fs::path& file, std::string_view content) override {
    if (step()) return injected();
    return real().write_file(file, content);
  }
  std::expected<void, IoError> remove_file(const fs::path& file) override {
    if (step()) return injected();
    return real().remove_file(file);
  }
  std::expected<void, IoError> remove_directory(const fs::path& dir) override {
    if (step()) return injected();
    return real().remove_directory(dir);
  }
  std::expected<void, IoError> remove_all(const fs::path& path) override {
    if (step()) return injected();
    return real().remove_all(path);
  }
  std::expected<fs::path, IoError> create_temp_directory() override {
    if (step()) return std::unexpected(injected().error());
    return real().create_temp_directory();
  }

 private:
  static FileOps& real() { return real_file_ops(); }
  static std::expected<void, IoError> injected() {
    return std::unexpected(IoError::with_text(std::errc::io_error, "injected failure"));
  }
  bool step() {
    ++calls_;
    const bool fail = calls_ == fail_at_ || (fail_after_ && fail_at_ > 0 && calls_ > fail_at_);
    failed_ = failed_ || fail;
    return fail;
  }

  int fail_at_;
  bool fail_after_;
  std::optional<fs::path> trigger_;
  int calls_ = 0;
  bool failed_ = false;
};

}  // namespace quorval::skillpack::testing
