/*
 * Turns descriptor names into the spellings used in generated C++ code and file paths. Two case
 * converters work character by character on ASCII rules. The enumeration helper chains them: the
 * type name goes through the first to form a prefix, and what is left of the value name goes
 * through the second. The qualified names share one package-to-namespace conversion, and both
 * output paths share one stem. No function reports failure; input that matches no rule passes
 * through unchanged or only changes case.
 */
#include "names.hpp"

#include <google/protobuf/descriptor.h>

#include <cctype>
#include <set>

namespace quorval::protogen {

namespace pb = google::protobuf;

// The result contains no underscores, and a leading, trailing or doubled underscore adds nothing
// to it.
std::string upper_camel(std::string_view snake) {
  // Words break at underscores and where a lower-case letter meets an upper-case one
  // ("fooBar", "HTTPServer"); each word keeps its first letter upper-case, the rest lower.
  std::string out;
  bool start_word = true;
  for (std::size_t i = 0; i < snake.size(); ++i) {
    // The cctype functions are undefined for negative values other than EOF, so a char that may be
    // signed is widened through unsigned char first.
    const auto byte = static_cast<unsigned char>(snake[i]);
    if (byte == '_') {
      start_word = true;
      continue;
    }
    if (i != 0 && std::isupper(byte)) {
      const auto previous = static_cast<unsigned char>(snake[i - 1]);
      const bool next_is_lower =
          i + 1 < snake.size() && std::islower(static_cast<unsigned char>(snake[i + 1]));
      // The second test ends a run of capitals one letter early: in "HTTPServer" the S follows P
      // and precedes e, so it starts a word and the result is "HttpServer". A capital after a
      // digit starts no word here, so "foo2Bar" gives "Foo2bar".
      if (std::islower(previous) || (std::isupper(previous) && next_is_lower)) start_word = true;
    }
    out += static_cast<char>(start_word ? std::toupper(byte) : std::tolower(byte));
    start_word = false;
  }
  return out;
}

std::string screaming_snake(std::string_view camel) {
  std::string out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    const auto byte = static_cast<unsigned char>(camel[i]);
    if (std::isupper(byte) && i != 0) {
      const auto previous = static_cast<unsigned char>(camel[i - 1]);
      const bool next_is_lower =
          i + 1 < camel.size() && std::islower(static_cast<unsigned char>(camel[i + 1]));
      // A digit before a capital also breaks the word, unlike in upper_camel: "foo2Bar" gives
      // "FOO2_BAR". In "HTTPServer" only the S qualifies, which gives "HTTP_SERVER".
      if (std::islower(previous) || std::isdigit(previous) || (std::isupper(previous) && next_is_lower)) {
        out += '_';
      }
    }
    out += static_cast<char>(std::toupper(byte));
  }
  return out;
}

std::string enum_short_name(const pb::EnumValueDescriptor& value) {
  const std::string prefix = screaming_snake(value.type()->name()) + "_";
  std::string_view name = value.name();
  // A name equal to the bare prefix is kept whole, since stripping it would leave nothing. A digit
  // after the prefix also keeps it: for an enumeration Foo, FOO_1 becomes "Foo1", because "1"
  // alone is no identifier.
  if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
      !std::isdigit(static_cast<unsigned char>(name[prefix.size()]))) {
    name.remove_prefix(prefix.size());
  }
  return upper_camel(name);
}

// The set views string literals, which live as long as the program, so it can be static and is
// built once. Matching is exact and case-sensitive: "class" becomes "class_", "Class" stays.
std::string cpp_identifier(std::string_view name) {
  static const std::set<std::string_view> keywords = {
      "alignas",     "alignof",   "and",        "and_eq",    "asm",      "auto",         "bitand",
      "bitor",       "bool",      "break",      "case",      "catch",    "char",         "char8_t",
      "char16_t",    "char32_t",  "class",      "compl",     "concept",  "const",        "consteval",
      "constexpr",   "constinit", "const_cast", "continue",  "co_await", "co_return",    "co_yield",
      "decltype",    "default",   "delete",     "do",        "double",   "dynamic_cast", "else",
      "enum",        "explicit",  "export",     "extern",    "false",    "float",        "for",
      "friend",      "goto",      "if",         "inline",    "int",      "long",         "mutable",
      "namespace",   "new",       "noexcept",   "not",       "not_eq",   "nullptr",      "operator",
      "or",          "or_eq",     "private",    "protected", "public",   "register",     "reinterpret_cast",
      "requires",    "return",    "short",      "signed",    "sizeof",   "static",       "static_assert",
      "static_cast", "struct",    "switch",     "template",  "this",     "thread_local", "throw",
      "true",        "try",       "typedef",    "typeid",    "typename", "union",        "unsigned",
      "using",       "virtual",   "void",       "volatile",  "wchar_t",  "while",        "xor",
      "xor_eq"};
  std::string out(name);
  if (keywords.contains(name)) out += '_';
  return out;
}

std::string cpp_namespace(const pb::FileDescriptor& file) {
  std::string out;
  for (const char c : file.package()) {
    if (c == '.') {
      out += "::";
    } else {
      out += c;
    }
  }
  return out;
}

// The leading "::" starts lookup at the global namespace, so a nested namespace with the same name
// at the point of use cannot capture it.
std::string cpp_qualified(const pb::Descriptor& message) {
  return "::" + cpp_namespace(*message.file()) + "::" + message.name();
}

std::string cpp_qualified(const pb::EnumDescriptor& enumeration) {
  return "::" + cpp_namespace(*enumeration.file()) + "::" + enumeration.name();
}

std::string display_qualified(const pb::Descriptor& message) {
  return cpp_namespace(*message.file()) + "::" + message.name();
}

namespace {

// Directories in the proto path are kept. Both generated paths start from this stem, so the header
// and the source differ only in their extension.
std::string generated_stem(const pb::FileDescriptor& file) {
  std::string stem = file.name();
  constexpr std::string_view suffix = ".proto";
  // The suffix is removed only when something stands before it; a name without it is used whole.
  if (stem.size() > suffix.size() && stem.ends_with(suffix)) stem.resize(stem.size() - suffix.size());
  return "quorval/proto/" + stem;
}

}  // namespace

std::string generated_header_path(const pb::FileDescriptor& file) {
  return generated_stem(file) + ".pb.hpp";
}

std::string generated_source_path(const pb::FileDescriptor& file) {
  return generated_stem(file) + ".pb.cpp";
}

}  // namespace quorval::protogen
