/*
 * Builds a storable name by splitting off the extension, scrubbing both parts by the same rules
 * and joining them again with one dot.
 */
#include "runtime/attachments/attachment_filename.hpp"

namespace keshd::runtime::attachments {
namespace {

bool is_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::string scrub(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Remembers that the last byte was replaced, so "a  b" gives "a_b" with one underscore.
  bool in_run = false;
  // Every byte of a non-ASCII character is replaced, so walking bytes gives
  // the same runs as walking characters.
  for (char c : text) {
    if (is_kept(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  const auto edge = [](char c) { return c == '_' || c == '.'; };
  std::size_t begin = 0;
  std::size_t end = out.size();
  // Text made up only of edge characters, such as "..", shrinks to an empty string.
  while (begin < end && edge(out[begin]))
    ++begin;
  while (end > begin && edge(out[end - 1]))
    --end;
  return out.substr(begin, end - begin);
}

std::string safe_object_name(std::string_view file_name) {
  std::string_view stem = file_name;
  std::string_view extension;
  bool has_extension = false;
  // Splits "my file.tar.gz" into "my file.tar" and "gz", giving "my_file.tar.gz". A leading dot
  // leaves the stem empty, so ".env" becomes "file.env".
  if (const auto dot = file_name.rfind('.'); dot != std::string_view::npos && dot + 1 < file_name.size()) {
    stem = file_name.substr(0, dot);
    extension = file_name.substr(dot + 1);
    has_extension = true;
  }
  std::string name = scrub(stem);
  if (name.empty()) name = "file";
  if (has_extension) {
    const std::string scrubbed = scrub(extension);
    // The dot is added only with a non-empty extension, so the name cannot end in one.
    if (!scrubbed.empty()) name += "." + scrubbed;
  }
  return name;
}

}  // namespace keshd::runtime::attachments
