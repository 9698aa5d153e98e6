#pragma once

// Reader and writer of the front matter block at the top of a SKILL.md: a
// few key-colon-value lines between two "---" fences. Only a small,
// line-based subset of YAML is understood, and every value is text.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorval::types::skill_frontmatter {

struct Scalar {
  std::string text;
  bool operator==(const Scalar&) const = default;
};

struct List {
  std::vector<std::string> items;
  bool operator==(const List&) const = default;
};

using FrontmatterValue = std::variant<Scalar, List>;

struct ParsedFrontmatter {
  // The text after the closing fence, or the whole text (line breaks
  // normalized to LF) when there is no front matter.
  std::string body;
  // Ordered by byte-wise key order.
  std::map<std::string, FrontmatterValue> fields;
  bool has_frontmatter = false;

  // A scalar's trimmed text; nullopt when missing, a list, or blank.
  std::optional<std::string> string(std::string_view key) const;
  // nullopt when missing; a scalar's trimmed text (maybe empty), or a
  // list's items joined with ", ".
  std::optional<std::string> present_string(std::string_view key) const;
  // nullopt when missing; a list as is, or a scalar split at commas with
  // the pieces trimmed and empty pieces dropped.
  std::optional<std::vector<std::string>> present_list(std::string_view key) const;
};

// One change for write_frontmatter: a new value, or nullopt to remove the key.
struct FrontmatterUpdate {
  std::string key;
  std::optional<FrontmatterValue> value;
};

ParsedFrontmatter parse_frontmatter(std::string_view text);

// Rewrites only the front matter block of `text`: the updates are applied in
// order, then the keys of `preferred_order` that are present are written
// first, in that order, and all others after them in byte-wise order. The
// output always uses LF line breaks.
std::string write_frontmatter(std::string_view text, const std::vector<FrontmatterUpdate>& updates,
                              const std::vector<std::string>& preferred_order);

// The form of `value` written after "key: ", quoted when reading it plainly
// would change it. Multi-line values become a "|" block.
std::string serialize_scalar(std::string_view value);

// `value` trimmed, with surrounding double quotes (resolving the escapes of
// a quotation mark and of a reverse solidus) or single quotes removed.
std::string unquote(std::string_view value);

// True for "---" followed only by spaces and tabs.
bool is_fence(std::string_view line);

// `text` without the Unicode white space (White_Space property) at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace quorval::types::skill_frontmatter
