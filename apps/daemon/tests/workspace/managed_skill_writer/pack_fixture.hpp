#pragma once

// Shared helpers of the skill pack tests: a throw-away home with its skills
// folder, SKILL.md texts, and a listing of a whole tree to show that a
// refused operation changed nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::test_packs {

namespace fs = std::filesystem;

inline std::string skill_md(const std::string& slug, const std::string& body = "Use it well.\n") {
  return "---\nname: " + slug + "\ndescription: A skill for tests\n---\n" + body;
}

// Every entry below `root`: "dir", "link -> target" or "file <mode> <content>".
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(root, error))) return out;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] =
          "file " + std::to_string(test_files::mode_of(it->path())) + " " + test_files::read_file(it->path());
    }
  }
  return out;
}

// Names in the skills root that begin with "." (staging and backup folders).
inline std::vector<std::string> dot_entries(const fs::path& skills) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(skills, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

class PackTest : public ::testing::Test {
 protected:
  const fs::path& home() const { return home_.home(); }
  fs::path skills() const { return home() / ".agents" / "skills"; }
  fs::path pack(const std::string& slug) const { return skills() / slug; }

  // A pack folder written directly, as a user would.
  void write_pack(const std::string& slug, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, content] : files)
      test_files::write_file(pack(slug) / rel, content);
  }

  // A folder outside the home that no operation may touch.
  fs::path outside(const std::string& name) {
    const fs::path dir = home().parent_path() / name;
    fs::create_directories(dir);
    return dir;
  }

  quorval::testing::TempHome home_;
};

}  // namespace keshd::test_packs
