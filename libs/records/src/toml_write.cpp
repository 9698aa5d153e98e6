// The pretty TOML layout of every file the system writes from a record or
// a value tree.

#include <fmt/format.h>
#include <cmath>

#include "float_text.hpp"
#include "quorval/records/toml_value.hpp"

namespace quorval::records {
namespace {

// True only for a non-empty array made up entirely of tables, the one kind that can be written as
// [[...]] sections. An empty array returns false and is written as [].
bool is_table_array(const TomlValue& value) {
  const TomlArray* array = value.as_array();
  if (array == nullptr || array->empty()) return false;
  for (const TomlValue& element : *array) {
    if (element.as_table() == nullptr) return false;
  }
  return true;
}

// Plain values go on a "key = value" line; the rest get sections with headers.
bool is_plain(const TomlValue& value) {
  return value.as_table() == nullptr && !is_table_array(value);
}

void append_key(std::string& out, std::string_view key) {
  // An empty key starts out as not bare, since TOML requires it to be written as "".
  bool bare = !key.empty();
  for (char c : key) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    bare = bare && ok;
  }
  if (bare) {
    out += key;
  } else {
    append_toml_string(out, key);
  }
}

void append_path(std::string& out, const std::vector<std::string_view>& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back('.');
    append_key(out, path[i]);
  }
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    detail::append_shortest_float(out, value);
  }
}

// Declared early because inline tables and inline values call each other.
void append_inline(std::string& out, const TomlValue& value);

void append_inline_table(std::string& out, const TomlTable& table) {
  if (table.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& entry : table.entries()) {
    if (!first) out += ", ";
    first = false;
    append_key(out, entry.key);
    out += " = ";
    append_inline(out, entry.value);
  }
  out += " }";
}

void append_inline(std::string& out, const TomlValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& v) const { append_toml_string(out, v); }
    void operator()(std::int64_t v) const { out += std::to_string(v); }
    void operator()(double v) const { append_float(out, v); }
    void operator()(bool v) const { out += v ? "true" : "false"; }
    void operator()(const TomlDateTime& v) const { out += v.to_string(); }
    void operator()(const TomlArray& v) const {
      out.push_back('[');
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        // Tables in a mixed or nested array also come through here as { ... }, because a header
        // cannot appear inside a value.
        append_inline(out, v[i]);
      }
      out.push_back(']');
    }
    void operator()(const TomlTable& v) const { append_inline_table(out, v); }
  };
  std::visit(Visitor{out}, value.data());
}

// The value of a plain key: arrays of two or more values one value a line.
void append_plain_value(std::string& out, const TomlValue& value) {
  // Only the outermost array is spread over lines. [[1, 2], [3, 4]] gives two indented lines, each
  // holding an inner array in inline form.
  const TomlArray* array = value.as_array();
  if (array == nullptr || array->size() < 2) {
    append_inline(out, value);
    return;
  }
  out += "[\n";
  for (const TomlValue& element : *array) {
    out += "    ";
    append_inline(out, element);
    // TOML allows a comma after the last array element, so it needs no special case.
    out += ",\n";
  }
  out += "]";
}

void append_header(std::string& out, std::string_view open, const std::vector<std::string_view>& path,
                   std::string_view close) {
  // Separates sections with a blank line, but does not start the document with one.
  if (!out.empty()) out.push_back('\n');
  out += open;
  append_path(out, path);
  out += close;
  out.push_back('\n');
}

bool has_plain_entry(const TomlTable& table) {
  for (const auto& entry : table.entries()) {
    if (is_plain(entry.value)) return true;
  }
  return false;
}

// Writes plain entries first, because a key written after a header would belong to that header's
// table. The second pass recurses into the sections. The path is shared by all levels and holds
// views of the document's keys, so each push is matched by a pop and the document must outlive the
// call.
void append_table_body(std::string& out, std::vector<std::string_view>& path, const TomlTable& table) {
  for (const auto& entry : table.entries()) {
    if (!is_plain(entry.value)) continue;
    append_key(out, entry.key);
    out += " = ";
    append_plain_value(out, entry.value);
    out.push_back('\n');
  }
  for (const auto& entry : table.entries()) {
    if (is_plain(entry.value)) continue;
    path.push_back(entry.key);
    if (const TomlTable* sub = entry.value.as_table()) {
      // A table holding only sections needs no header of its own: for x inside b inside a, [a.b]
      // already implies a. An empty table does get one, or it would vanish from the output.
      if (sub->empty() || has_plain_entry(*sub)) append_header(out, "[", path, "]");
      append_table_body(out, path, *sub);
    } else {
      for (const TomlValue& element : *entry.value.as_array()) {
        // Written for every element, even an empty one, since each header creates one element.
        // Sections nested in the element follow it directly, as TOML attaches them to the latest
        // one.
        append_header(out, "[[", path, "]]");
        append_table_body(out, path, *element.as_table());
      }
    }
    path.pop_back();
  }
}

}  // namespace

void append_toml_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Iterating as unsigned char keeps bytes above 0x7f from looking negative and being escaped as
  // control characters; they are copied as they are.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// The root table starts with an empty path and no header, so an empty document gives an empty
// string.
std::string write_toml(const TomlTable& document) {
  std::string out;
  std::vector<std::string_view> path;
  append_table_body(out, path, document);
  return out;
}

}  // namespace quorval::records
