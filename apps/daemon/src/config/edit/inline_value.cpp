/*
 * Renders a configuration value on one line with two visitors. The outer one gives listing forms
 * for scalars and arrays and calls itself for array elements. On reaching a table it hands over to
 * the TOML visitor, which then handles everything nested inside. The same value can therefore look
 * different by position: 2.0 shows as "2" alone or in an array, but as "2.0" inside a table.
 */
#include "config/edit/inline_value.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace keshd::config::edit {
namespace {

using quorval::records::append_toml_string;

using quorval::records::TomlArray;
using quorval::records::TomlDateTime;
using quorval::records::TomlTable;
using quorval::records::TomlValue;

// Characters a listing shows as escapes: separators other than the ASCII
// space, controls, format characters, surrogates, private-use and
// unassigned code points.
bool is_printable(UChar32 c) {
  // The ASCII space is itself a space separator, so it must be let through before the switch
  // refuses that category.
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

void append_code_point_escape(std::string& out, UChar32 c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  out += buffer;
}

void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  UBool error = false;
  // The macro sets `error` for a value that cannot be encoded, and then nothing is appended.
  U8_APPEND(buffer, length, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// The listing form of a string: quoted, with backslash escapes.
std::string quoted_for_listing(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // Moves `i` past the bytes it consumed, which is what advances the loop, and yields a negative
    // value for an ill-formed sequence.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;  // an ill-formed byte shows as the replacement character
    // Each `continue` here goes on with the while loop, so a character with a short escape skips
    // the general test below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
      append_code_point_escape(out, c);
    } else {
      append_utf8(out, c);
    }
  }
  return out + "\"";
}

// The shortest digits that read back as `value`, in plain decimal notation.
std::string plain_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Without an exponent a double can need over 300 characters: 1e308 alone has 309 digits, and the
  // smallest values need a few more.
  std::vector<char> buffer(400);
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), result.ptr);
}

// ---- TOML inline text (the values inside an inline table) -------------------

void append_toml_key(std::string& out, std::string_view key) {
  // The emptiness test is needed because all_of is true for an empty range, and TOML requires an
  // empty key to be quoted.
  const bool bare = !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (bare) {
    out += key;
  } else {
    append_toml_string(out, key);
  }
}

std::string toml_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // This form may pick an exponent when that is shorter, so a small buffer is enough.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Without a point or an exponent the text would read back as an integer: "2" becomes "2.0",
  // while "1e+20" stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Declared ahead because tables and values call each other.
void append_toml_inline(std::string& out, const TomlValue& value);

void append_inline_table(std::string& out, const TomlTable& table) {
  if (table.empty()) {
    out += "{}";
    return;
  }
  // Sorting pointers gives key order without copying entries or reordering the caller's table.
  std::vector<const TomlTable::Entry*> entries;
  for (const auto& entry : table.entries())
    entries.push_back(&entry);
  std::ranges::stable_sort(entries, {}, [](const TomlTable::Entry* e) { return std::string_view(e->key); });
  out += "{ ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    append_toml_key(out, entries[i]->key);
    out += " = ";
    append_toml_inline(out, entries[i]->value);
  }
  out += " }";
}

void append_toml_inline(std::string& out, const TomlValue& value) {
  struct Visitor {
    // One string is shared by all nested calls, so each level appends in place.
    std::string& out;
    void operator()(const std::string& v) const { append_toml_string(out, v); }
    void operator()(std::int64_t v) const { out += std::to_string(v); }
    void operator()(double v) const { out += toml_float(v); }
    void operator()(bool v) const { out += v ? "true" : "false"; }
    void operator()(const TomlDateTime& v) const { out += v.to_string(); }
    void operator()(const TomlArray& v) const {
      out.push_back('[');
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        append_toml_inline(out, v[i]);
      }
      out.push_back(']');
    }
    void operator()(const TomlTable& v) const { append_inline_table(out, v); }
  };
  std::visit(Visitor{out}, value.data());
}

}  // namespace

std::string format_inline_value(const TomlValue& value) {
  struct Visitor {
    std::string operator()(const std::string& v) const { return quoted_for_listing(v); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return plain_float(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const TomlDateTime& v) const { return v.to_string(); }
    std::string operator()(const TomlArray& v) const {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        // Elements keep the listing form, so an array holding 2.0 gives "[2]".
        out += format_inline_value(v[i]);
      }
      return out + "]";
    }
    std::string operator()(const TomlTable& v) const {
      std::string out;
      // From here down the text is TOML: a table with a = 2.0 gives "{ a = 2.0 }".
      append_inline_table(out, v);
      return out;
    }
  };
  return std::visit(Visitor{}, value.data());
}

}  // namespace keshd::config::edit
