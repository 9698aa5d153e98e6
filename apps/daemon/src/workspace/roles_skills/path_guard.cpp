/*
 * Works on path text alone: a path is broken into plain components, and both normalising and the
 * containment test use that one reduction, so they cannot disagree about what "." or ".." means.
 * confine_path builds on the two, while the segment checks judge a single folder name before it is
 * joined to anything.
 */
#include "workspace/roles_skills/path_guard.hpp"

#include <string>
#include <vector>

#include "core/text.hpp"

namespace keshd::workspace::roles_skills {
namespace {

namespace fs = std::filesystem;

struct Components {
  bool absolute = false;
  std::vector<std::string> names;
};

// "/a/./b/../c/" gives absolute with "a", "c": the trailing slash yields an empty part, which is
// dropped like ".".
Components normalized_components(const fs::path& path) {
  Components out;
  for (const fs::path& part : path) {
    const std::string& name = part.native();
    if (name == "/") {
      out.absolute = true;
      out.names.clear();
    } else if (name.empty() || name == ".") {
      continue;
    } else if (name == "..") {
      // With no name left to take away ".." vanishes, so "../x" becomes "x".
      if (!out.names.empty()) out.names.pop_back();
    } else {
      out.names.push_back(name);
    }
  }
  return out;
}

}  // namespace

fs::path normalize_lexical(const fs::path& path) {
  Components parts = normalized_components(path);
  fs::path out = parts.absolute ? fs::path("/") : fs::path();
  // No name holds a "/", so appending can never replace what was built so far.
  for (const std::string& name : parts.names)
    out /= name;
  return out;
}

bool is_within(const fs::path& root, const fs::path& path) {
  Components base = normalized_components(root);
  Components candidate = normalized_components(path);
  // The size test also keeps the loop below from indexing past the end of `candidate`.
  if (base.absolute != candidate.absolute || base.names.size() > candidate.names.size()) return false;
  for (std::size_t i = 0; i < base.names.size(); ++i) {
    if (base.names[i] != candidate.names[i]) return false;
  }
  return true;
}

std::expected<fs::path, WorkspaceControlError> confine_path(std::string_view text, const fs::path& workspace,
                                                            const fs::path& home) {
  // With workspace "/w", "../etc" normalises to "/etc" before the test and is refused unless the
  // home holds it; the empty text gives the workspace itself.
  fs::path joined = text.starts_with('/') ? fs::path(std::string(text)) : workspace / std::string(text);
  fs::path normalized = normalize_lexical(joined);
  if (is_within(workspace, normalized) || is_within(home, normalized)) return normalized;
  return std::unexpected(WorkspaceControlError::invalid_input("path escapes workspace and home: " +
                                                              text::path_text(normalized)));
}

WorkspaceControlError unsafe_segment(std::string_view text) {
  return WorkspaceControlError::invalid_input("unsafe path segment " + text::debug_quoted(text));
}

std::expected<void, WorkspaceControlError> ensure_safe_segment(std::string_view text) {
  // NUL would cut the name short at the system call, naming another folder.
  if (text.empty() || text == "." || text == ".." ||
      text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(unsafe_segment(text));
  }
  return {};
}

std::expected<void, WorkspaceControlError> ensure_plain_folder_name(std::string_view text) {
  if (auto safe = ensure_safe_segment(text); !safe) return safe;
  if (text.starts_with('.')) return std::unexpected(unsafe_segment(text));
  return {};
}

}  // namespace keshd::workspace::roles_skills
