#pragma once

// git's gitignore patterns, matched against "/"-separated paths relative to
// the folder the rules belong to.

#include <string>
#include <string_view>
#include <vector>

namespace quorval::skillpack {

// git's wildmatch with the path-name rule: "*", "?" and "[...]" never match
// "/", and "**" between slashes (or at either end) matches across folders.
// `casefold` compares ASCII letters without regard to case.
bool wildmatch(std::string_view pattern, std::string_view text, bool casefold);

// The verdict of the last rule that matches a path.
enum class RuleMatch { None, Ignore, Keep };

class GitignoreRules {
 public:
  explicit GitignoreRules(bool casefold) : casefold_(casefold) {}

  // Adds every line of an ignore file's content.
  void add_file_content(std::string_view content);
  // Adds one line; blank lines, comments and malformed patterns add nothing.
  void add_line(std::string_view line);

  // The verdict for exactly this path (its parent folders are not looked at).
  RuleMatch match(std::string_view path, bool is_dir) const;

 private:
  struct Rule {
    std::string pattern;
    bool negated = false;
    bool dir_only = false;
    // A pattern without "/" is matched against the last path component.
    bool basename_only = false;
  };

  bool casefold_;
  std::vector<Rule> rules_;
};

}  // namespace quorval::skillpack
