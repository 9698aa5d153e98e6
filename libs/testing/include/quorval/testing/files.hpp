#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

// Fixture files for tests. Each helper writes the whole text or throws
// std::system_error naming the step and the path that failed; GoogleTest
// reports the exception as a failure of the running test and stops it, so a
// fixture that could not be written never lets the test go on against a
// missing or partial file. Folders are not created: a test makes the folders
// it needs itself, so what exists on disk is what the test says.
namespace quorval::testing {

// Writes `text` to `path`, replacing any earlier content. A new file gets
// 0666 less the umask; an existing file keeps its mode.
void write_text(const std::filesystem::path& path, std::string_view text);

// The same, and the file ends with exactly `mode` (the umask does not apply),
// whether it is new or not.
void write_text(const std::filesystem::path& path, std::string_view text, mode_t mode);

// A runnable copy of a built program at `to`, held for as long as the object
// lives and removed with it. Where `to` is on the program's filesystem it is
// a second name of the same file (a hard link), which costs no space: the
// code under test only ever links and renames an installed program, never
// writes through it. Elsewhere it is a copy without debug sections; a
// sanitizer build of keshd is over a gigabyte even stripped, so such copies
// are made one at a time across every test process of the machine: the
// constructor waits on an advisory lock in the temporary folder until no
// other copy exists. Throws std::runtime_error when the lock or the copy
// fails.
class ProgramCopy {
 public:
  ProgramCopy(const std::filesystem::path& from, const std::filesystem::path& to);
  ~ProgramCopy();
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

}  // namespace quorval::testing
