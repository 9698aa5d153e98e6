#pragma once

// The user's skills folder "<home>/.agents/skills", opened once per
// operation. It must resolve, links followed, to a folder strictly inside
// the home folder; the check is made on the opened descriptor itself, and
// every later write, removal and rename happens relative to that
// descriptor, so a link or rename planted afterwards cannot redirect it.

#include <filesystem>
#include <string>
#include <string_view>

#include "quorval/fileio/unique_fd.hpp"
#include "workspace/managed_skill_writer/validation.hpp"

namespace keshd::workspace::managed_skill_writer {

class SkillsRoot {
 public:
  // "<home>/.agents/skills", as the answers show it.
  static std::filesystem::path location(const std::filesystem::path& home);

  // Opens the skills folder; with `create`, missing folders are made (each
  // inside a folder already checked). Refused with "invalid_skill_file_path"
  // when it resolves outside the home folder; a missing folder without
  // `create` is "skill_write_failed" with the system's text.
  static SkillResult<SkillsRoot> open(const std::filesystem::path& home, bool create);

  // The resolved folder.
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  SkillsRoot(std::filesystem::path path, quorval::fileio::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  quorval::fileio::UniqueFd fd_;
};

// `prefix` followed by a fresh random version-4 UUID, lower-case, hyphenated.
std::string fresh_name(std::string_view prefix);

}  // namespace keshd::workspace::managed_skill_writer
