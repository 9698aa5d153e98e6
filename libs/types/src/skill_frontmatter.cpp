/*
 * Splits a text at its "---" fences, reads the lines between them into a map of scalars and lists,
 * and writes such a map back. Parsing walks the field lines with one index, which the list and
 * block readers move past the lines they used. Writing parses first, applies the updates to a copy
 * of the map and builds the whole block anew, so comments and lines that are not fields do not
 * survive it. The serializers follow the readers: what they quote, fold or drop depends on what
 * can be read back.
 */
#include "quorval/types/skill_frontmatter.hpp"

#include <algorithm>
#include <cstddef>
#include <set>

#include "quorval/types/text.hpp"

namespace quorval::types::skill_frontmatter {
namespace {

// Byte length of the White_Space character that `text` starts with, 0 when
// it starts with something else.
std::size_t leading_space_len(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  // U+0085 and U+00A0 are the only white space of two bytes; other characters led by C2 are text.
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (text.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  const auto b2 = static_cast<unsigned char>(text[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
    return 0;
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the White_Space character that `text` ends with.
std::size_t trailing_space_len(std::string_view text) {
  // No white space character is longer than three bytes. The match must fill the whole suffix: for
  // a text ending in E3 80 80, lengths 1 and 2 begin at a continuation byte and give 0, and length
  // 3 matches.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    if (leading_space_len(text.substr(text.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trim_start(std::string_view text) {
  while (const std::size_t n = leading_space_len(text))
    text.remove_prefix(n);
  return text;
}

// Gives at least one piece, and empty pieces stay: "a,,b" has three and "x," ends with an empty
// one. Joining with the same separator therefore restores the text. The pieces are views, so the
// text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The key is checked untrimmed, so an indented line or "name :" is not a field. The test for empty
// comes first because key[0] and begin() + 1 need a character.
bool is_valid_key(std::string_view key) {
  if (key.empty()) return false;
  if (!is_ascii_letter(key[0]) && key[0] != '_') return false;
  return std::all_of(key.begin() + 1, key.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; });
}

// "- item" after trimming; returns the text after the dash and the space.
std::optional<std::string_view> list_item(std::string_view line) {
  // Trimming first lets items be indented or flush left. It also shortens a bare "- " to "-",
  // which is then no item.
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.size() < 2 || trimmed[0] != '-' || trimmed[1] != ' ') return std::nullopt;
  return trimmed.substr(2);
}

// Counts bytes, so a tab weighs the same as one space.
std::size_t indentation(std::string_view line) {
  std::size_t count = 0;
  while (count < line.size() && (line[count] == ' ' || line[count] == '\t'))
    ++count;
  return count;
}

// Only these exact forms start a block; "|+" is read as a plain value. The dash makes no
// difference, because read_block drops trailing blank lines in every case.
bool is_block_indicator(std::string_view value) {
  return value == "|" || value == ">" || value == "|-" || value == ">-";
}

// Reads the block scalar whose lines start at `next`; returns the value and
// the index of the first line that is not part of the block.
std::pair<std::string, std::size_t> read_block(const std::vector<std::string_view>& lines, std::size_t next,
                                               std::size_t end, bool folded) {
  std::vector<std::string> block;
  std::optional<std::size_t> indent;
  for (; next < end; ++next) {
    const std::string_view line = lines[next];
    // A blank line neither ends the block nor sets its indentation, whatever blanks it holds.
    if (trim_white_space(line).empty()) {
      block.emplace_back();
      continue;
    }
    const std::size_t count = indentation(line);
    if (!indent) {
      // Text at the left margin before any indented line belongs to the next field, so the block
      // is empty.
      if (count == 0) break;
      indent = count;
    } else if (count < *indent) {
      break;
    }
    // Only the block's own indentation is cut: with an indentation of 2, a line indented by 4
    // keeps 2 spaces.
    block.emplace_back(line.substr(*indent));
  }
  // The blank lines dropped here still count as read, since next has already moved past them.
  while (!block.empty() && block.back().empty())
    block.pop_back();
  if (!folded) return {join(block, "\n"), next};

  // Folding trims each line, skips blank ones and joins the rest with one space, so "a", "", "b"
  // becomes "a b".
  std::vector<std::string> words;
  for (const std::string& line : block) {
    const std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) words.emplace_back(trimmed);
  }
  return {join(words, " "), next};
}

// The caller has checked for both brackets, so there are at least two bytes to cut. Each comma
// separates, even inside quotes. "[a,,b]" keeps its empty middle item, while "[ ]" gives an empty
// list.
List read_inline_list(std::string_view value) {
  const std::string_view inner = trim_white_space(value.substr(1, value.size() - 2));
  List list;
  if (inner.empty()) return list;
  for (const std::string_view piece : split(inner, ','))
    list.items.push_back(unquote(piece));
  return list;
}

// Reads the field lines between the fences, [begin, end).
std::map<std::string, FrontmatterValue> read_fields(const std::vector<std::string_view>& lines,
                                                    std::size_t begin, std::size_t end) {
  std::map<std::string, FrontmatterValue> fields;
  std::size_t i = begin;
  while (i < end) {
    const std::string_view line = lines[i];
    const std::string_view content = trim_start(line);
    if (content.empty() || content[0] == '#') {
      ++i;
      continue;
    }
    // The first colon ends the key and later ones belong to the value: "k: a:b" reads as a:b.
    const std::size_t colon = line.find(':');
    // Lines that are not fields are skipped without an error, including "- " lines that no key has
    // claimed.
    if (colon == std::string_view::npos || !is_valid_key(line.substr(0, colon))) {
      ++i;
      continue;
    }
    const std::string key(line.substr(0, colon));
    const std::string_view value = trim_white_space(line.substr(colon + 1));
    // Step past the key line now, because the list and block readers below start at line i.
    ++i;

    if (value.empty()) {
      List list;
      // Items must follow without a gap: a blank line or a comment ends the list.
      while (i < end) {
        const auto item = list_item(lines[i]);
        if (!item) break;
        list.items.push_back(unquote(*item));
        ++i;
      }
      // Without items the key holds an empty scalar, not an empty list; write_frontmatter writes
      // "[]" to keep the two apart. Assigning through the map means the last of several equal keys
      // wins, in this and the other branches.
      if (list.items.empty()) {
        fields[key] = Scalar{};
      } else {
        fields[key] = std::move(list);
      }
    } else if (is_block_indicator(value)) {
      auto [text, next] = read_block(lines, i, end, value[0] == '>');
      fields[key] = Scalar{std::move(text)};
      i = next;
    } else if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
      fields[key] = read_inline_list(value);
    } else {
      fields[key] = Scalar{unquote(value)};
    }
  }
  return fields;
}

// Escapes just the two characters that unquote resolves, so the pair restores the value: a"b is
// written as "a\"b".
std::string quote(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A multi-line value as a "|" block. The reader drops trailing line breaks
// and takes the block's indentation from its first non-blank line, so the
// writer drops those line breaks too and writes that first line without its
// leading white space: every other line then reads back unchanged.
std::string serialize_block(std::string_view value) {
  std::vector<std::string_view> lines = split(value, '\n');
  bool first_text_seen = false;
  std::string out = "|\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!first_text_seen && !trim_white_space(line).empty()) {
      first_text_seen = true;
      // Example: " a" followed by "  b" is written as "  a" and "    b". The reader takes 2 as the
      // indentation and returns "a" and "  b".
      line = trim_start(line);
    }
    if (i > 0) out.push_back('\n');
    // Empty lines get no indentation; the reader takes them as blank either way.
    if (!line.empty()) {
      out += "  ";
      out += line;
    }
  }
  return out;
}

// A list item on one line: the reader cannot take a block after the dash,
// and "- " alone ends the list, so line breaks fold to spaces and an empty
// item is written as "".
std::string serialize_item(std::string_view item) {
  if (item.find('\n') != std::string_view::npos) {
    std::vector<std::string> pieces;
    for (const std::string_view piece : split(item, '\n')) {
      const std::string_view trimmed = trim_white_space(piece);
      if (!trimmed.empty()) pieces.emplace_back(trimmed);
    }
    // The joined text has no line break, so this recurses only once. An item made only of blank
    // lines joins to nothing and then gets the "" form.
    return serialize_item(join(pieces, " "));
  }
  if (item.empty()) return "\"\"";
  return serialize_scalar(item);
}

// The value must not be empty, since front and back are read; serialize_scalar returns earlier for
// that case.
bool needs_quotes(std::string_view value) {
  // A leading bracket, block sign or quotation mark could make the reader take the value for a
  // list, a block or quoted text.
  static constexpr std::string_view kIndicators = "[]{}>|*&!%@`'\"";
  if (kIndicators.find(value.front()) != std::string_view::npos) return true;
  if (value.find(": ") != std::string_view::npos) return true;
  return value.back() == ':';
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  text = trim_start(text);
  while (const std::size_t n = trailing_space_len(text))
    text.remove_suffix(n);
  return text;
}

// Leading blanks disqualify a line. A "---" line inside a block value is written with two spaces
// in front and so cannot close the front matter.
bool is_fence(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  return line == "---";
}

std::string unquote(std::string_view value) {
  const std::string_view text = trim_white_space(value);
  // The size test keeps a single quotation mark from counting as both the opening and the closing
  // one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    const std::string_view inner = text.substr(1, text.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // Any other backslash stays as it is: \n inside quotes remains a backslash and an n. The
      // bound on i + 1 keeps a final backslash from reading past the end.
      if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '"' || inner[i + 1] == '\\')) {
        out.push_back(inner[++i]);
      } else {
        out.push_back(inner[i]);
      }
    }
    return out;
  }
  // Single quotes have no escapes here, so a doubled one inside stays doubled.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

std::string serialize_scalar(std::string_view value) {
  if (value.find('\n') != std::string_view::npos) {
    // Trailing line breaks would be lost in a block anyway. Dropping them first lets "a\n" go out
    // as plain a, and only a break inside the value leads to a block.
    while (!value.empty() && value.back() == '\n')
      value.remove_suffix(1);
    if (value.find('\n') != std::string_view::npos) return serialize_block(value);
  }
  if (value.empty()) return "";
  // The reader trims plain values, so white space at either end survives only inside quotes.
  if (leading_space_len(value) > 0 || trailing_space_len(value) > 0) return quote(value);
  if (needs_quotes(value)) return quote(value);
  return std::string(value);
}

ParsedFrontmatter parse_frontmatter(std::string_view text) {
  const std::string normalized = quorval::types::text::crlf_to_lf(text);
  // The lines are views into normalized, which must live until the body and the fields have been
  // copied out.
  const std::vector<std::string_view> lines = split(normalized, '\n');

  ParsedFrontmatter parsed;
  std::optional<std::size_t> closing;
  // The opening fence must be the very first line; a blank line before it means there is no front
  // matter.
  if (lines.size() > 1 && is_fence(lines[0])) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (is_fence(lines[i])) {
        closing = i;
        break;
      }
    }
  }
  // An opening fence that is never closed is ordinary text, so the whole input becomes the body
  // and no fields are read.
  if (!closing) {
    parsed.body = normalized;
    return parsed;
  }

  std::vector<std::string> body_lines(lines.begin() + static_cast<std::ptrdiff_t>(*closing) + 1, lines.end());
  parsed.body = join(body_lines, "\n");
  parsed.has_frontmatter = true;
  parsed.fields = read_fields(lines, 1, *closing);
  return parsed;
}

std::string write_frontmatter(std::string_view text, const std::vector<FrontmatterUpdate>& updates,
                              const std::vector<std::string>& preferred_order) {
  const ParsedFrontmatter parsed = parse_frontmatter(text);
  std::map<std::string, FrontmatterValue> fields = parsed.fields;
  // Applied in order, so the last update of a key decides. Removing a missing key does nothing.
  for (const FrontmatterUpdate& update : updates) {
    if (update.value) {
      fields[update.key] = *update.value;
    } else {
      fields.erase(update.key);
    }
  }

  std::vector<std::string> order;
  std::set<std::string> placed;
  // The set stops a key listed twice from being written twice: with fields a, b, c and the
  // preference c, c the order is c, a, b.
  for (const std::string& key : preferred_order) {
    if (fields.contains(key) && placed.insert(key).second) order.push_back(key);
  }
  for (const auto& [key, value] : fields) {
    if (!placed.contains(key)) order.push_back(key);
  }

  std::string out = "---\n";
  for (const std::string& key : order) {
    const FrontmatterValue& value = fields.at(key);
    if (const auto* scalar = std::get_if<Scalar>(&value)) {
      out += key + ": " + serialize_scalar(scalar->text) + "\n";
    } else if (const auto& list = std::get<List>(value); list.items.empty()) {
      out += key + ": []\n";
    } else {
      out += key + ":\n";
      for (const std::string& item : list.items)
        out += "  - " + serialize_item(item) + "\n";
    }
  }
  out += "---";

  const std::string rest = parsed.has_frontmatter ? parsed.body : "\n" + parsed.body;
  if (!rest.starts_with('\n')) out.push_back('\n');
  out += rest;
  return out;
}

std::optional<std::string> ParsedFrontmatter::string(std::string_view key) const {
  // The map's default comparison cannot look up a string_view, hence the temporary string.
  const auto it = fields.find(std::string(key));
  if (it == fields.end()) return std::nullopt;
  const auto* scalar = std::get_if<Scalar>(&it->second);
  if (scalar == nullptr) return std::nullopt;
  const std::string_view trimmed = trim_white_space(scalar->text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> ParsedFrontmatter::present_string(std::string_view key) const {
  const auto it = fields.find(std::string(key));
  if (it == fields.end()) return std::nullopt;
  if (const auto* scalar = std::get_if<Scalar>(&it->second)) {
    return std::string(trim_white_space(scalar->text));
  }
  return join(std::get<List>(it->second).items, ", ");
}

std::optional<std::vector<std::string>> ParsedFrontmatter::present_list(std::string_view key) const {
  const auto it = fields.find(std::string(key));
  if (it == fields.end()) return std::nullopt;
  // A stored list keeps its empty items; only the split of a scalar drops them, so "a, ,b" gives a
  // and b.
  if (const auto* list = std::get_if<List>(&it->second)) return list->items;
  std::vector<std::string> items;
  const std::string_view text = trim_white_space(std::get<Scalar>(it->second).text);
  if (text.empty()) return items;
  for (const std::string_view piece : split(text, ',')) {
    const std::string_view trimmed = trim_white_space(piece);
    if (!trimmed.empty()) items.emplace_back(trimmed);
  }
  return items;
}

}  // namespace quorval::types::skill_frontmatter
