/*
 * Turns the facts of a failed read or write into its final text. What was found is captured as an
 * Unexpected, a message function words it through describe() or describe_kind(), and the wording
 * can then serve as Error::message. Path steps are added in front while the error travels
 * outwards, and the to_string functions join message, path and position only when the text is
 * asked for. No state is shared between calls; order matters only for the path, whose innermost
 * step has to be added first.
 */
#include "quorval/records/error.hpp"

#include <fmt/format.h>

#include "float_text.hpp"

namespace quorval::records {

// Inserts at the front because the innermost container reports first. For "models[0].model_id" the
// calls arrive as key model_id, index 0, key models, and the segments still end up outermost
// first.
void Path::prepend_key(std::string_view key) {
  segments_.insert(segments_.begin(), PathSegment{std::string(key), std::nullopt});
}

void Path::prepend_index(std::size_t index) {
  // The key stays empty, but it is the set index that marks an array step: a member name may
  // itself be an empty string, so code must test index and not key.
  segments_.insert(segments_.begin(), PathSegment{std::string(), index});
}

std::string Path::to_string() const {
  std::string out;
  for (const PathSegment& segment : segments_) {
    // An index attaches straight to what precedes it, without a dot. The steps models, 0, model_id
    // grow as "models", "models[0]", "models[0].model_id".
    if (segment.index) {
      out += fmt::format("[{}]", *segment.index);
      continue;
    }
    if (!out.empty()) out.push_back('.');
    out += segment.key;
  }
  return out;
}

std::string Path::dotted() const {
  std::string out;
  for (const PathSegment& segment : segments_) {
    if (!out.empty()) out.push_back('.');
    out += segment.index ? std::to_string(*segment.index) : segment.key;
  }
  return out;
}

std::string Error::to_string() const {
  std::string out = message;
  // Only TOML errors name their path here; JSON callers get it from to_string_with_path(). The
  // steps tools and 2 give " for key `tools.2`", and a failure at the top level adds nothing.
  if (source == ErrorSource::toml && !path.empty()) out += fmt::format(" for key `{}`", path.dotted());
  if (position) out += fmt::format(" at line {} column {}", position->line, position->column);
  return out;
}

std::string Error::to_string_without_value() const {
  // An empty message_without_value means that the message shows no found value, so the ordinary
  // text can be used.
  if (message_without_value.empty()) return to_string();
  // Swapping the message in a copy keeps path and position handling in to_string(), so both forms
  // differ in nothing but the value.
  Error concealed = *this;
  concealed.message = message_without_value;
  return concealed.to_string();
}

std::string Error::to_string_with_path() const {
  // A TOML text already holds its path after "for key"; a prefix would name it twice.
  if (path.empty() || source == ErrorSource::toml) return to_string();
  return path.to_string() + ": " + to_string();
}

Unexpected Unexpected::of_bool(bool value) {
  Unexpected u;
  u.kind = Kind::boolean;
  u.boolean = value;
  return u;
}

Unexpected Unexpected::of_unsigned(std::uint64_t value) {
  // Kept apart from of_signed, although both are worded "integer", because values above
  // 9223372036854775807 do not fit the signed field.
  Unexpected u;
  u.kind = Kind::unsigned_integer;
  u.unsigned_value = value;
  return u;
}

Unexpected Unexpected::of_signed(std::int64_t value) {
  Unexpected u;
  u.kind = Kind::signed_integer;
  u.signed_value = value;
  return u;
}

Unexpected Unexpected::of_float(double value) {
  Unexpected u;
  u.kind = Kind::floating;
  u.float_value = value;
  return u;
}

Unexpected Unexpected::of_string(std::string_view value) {
  Unexpected u;
  u.kind = Kind::string;
  // Copies the characters, so the view may point into a scratch buffer that is reused before the
  // message is built.
  u.text = value;
  return u;
}

Unexpected Unexpected::of_null() {
  // Relies on Kind::null being the default kind.
  return Unexpected{};
}

Unexpected Unexpected::of_sequence() {
  Unexpected u;
  u.kind = Kind::sequence;
  return u;
}

Unexpected Unexpected::of_map() {
  Unexpected u;
  u.kind = Kind::map;
  return u;
}

Unexpected Unexpected::of_datetime(std::string_view text) {
  Unexpected u;
  u.kind = Kind::datetime;
  u.text = text;
  return u;
}

namespace message {
namespace {

// A found string is shown quoted, with the escapes of a debug listing:
// quotes, backslashes and control characters escaped, the rest as it is.
std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  // The byte must be unsigned: as a signed char, the bytes of a UTF-8 character would be negative,
  // pass the c < 0x20 test and be escaped instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string describe(const Unexpected& found, FloatStyle style) {
  using Kind = Unexpected::Kind;
  // There is no default case, which lets compilers warn when a new Kind is not handled; the return
  // after the switch serves only a kind outside the enumeration.
  switch (found.kind) {
    case Kind::boolean:
      return fmt::format("boolean `{}`", found.boolean ? "true" : "false");
    case Kind::unsigned_integer:
      return fmt::format("integer `{}`", found.unsigned_value);
    case Kind::signed_integer:
      return fmt::format("integer `{}`", found.signed_value);
    case Kind::floating: {
      std::string number;
      // The style affects floats alone; the other kinds read the same in JSON and TOML messages.
      if (style == FloatStyle::shortest) {
        detail::append_shortest_float(number, found.float_value);
      } else {
        detail::append_plain_float(number, found.float_value);
      }
      return fmt::format("floating point `{}`", number);
    }
    case Kind::string:
      return "string " + quoted_for_message(found.text);
    case Kind::null:
      return "null";
    case Kind::sequence:
      return "sequence";
    case Kind::map:
      return "map";
    case Kind::datetime:
      return fmt::format("datetime `{}`", found.text);
  }
  return "value";
}

// Uses the same nouns as describe() and must never include the value, since the without_value
// messages depend on it. A new Kind needs a case in both functions.
std::string describe_kind(const Unexpected& found) {
  using Kind = Unexpected::Kind;
  switch (found.kind) {
    case Kind::boolean:
      return "boolean";
    case Kind::unsigned_integer:
    case Kind::signed_integer:
      return "integer";
    case Kind::floating:
      return "floating point";
    case Kind::string:
      return "string";
    case Kind::null:
      return "null";
    case Kind::sequence:
      return "sequence";
    case Kind::map:
      return "map";
    case Kind::datetime:
      return "datetime";
  }
  return "value";
}

std::string invalid_type_without_value(const Unexpected& found, std::string_view expected) {
  // Wording has to match invalid_type(), so that only the value is lost: "integer `5`" there is
  // "integer" here.
  return fmt::format("invalid type: {}, expected {}", describe_kind(found), expected);
}

std::string invalid_value_without_value(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_kind(found), expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string invalid_type(const Unexpected& found, std::string_view expected, FloatStyle style) {
  // The expected text goes in as given, so the caller supplies any article, as in "a string" or
  // "u16".
  return fmt::format("invalid type: {}, expected {}", describe(found, style), expected);
}

std::string invalid_value(const Unexpected& found, std::string_view expected, FloatStyle style) {
  return fmt::format("invalid value: {}, expected {}", describe(found, style), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string positional_length(std::string_view record, std::size_t fields) {
  // Meant as the expected part of invalid_length(). One field gives "struct Page with 1 element";
  // zero and two or more take the plural.
  return fmt::format("struct {} with {} element{}", record, fields, fields == 1 ? "" : "s");
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> variants) {
  // Handled first, since the wording below would promise a list and then name nothing.
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  std::string out = fmt::format("unknown variant `{}`, expected ", variant);
  if (variants.size() == 1) return out + fmt::format("`{}`", variants[0]);
  // The wording follows the count: one variant gives "expected `a`", two give "expected `a` or
  // `b`", and three or more give "expected one of `a`, `b`, `c`".
  if (variants.size() == 2) return out + fmt::format("`{}` or `{}`", variants[0], variants[1]);
  out += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", variants[i]);
  }
  return out;
}

std::string unknown_number(std::int64_t value, std::span<const std::int64_t> values) {
  std::string out = fmt::format("invalid value: {}, expected ", value);
  if (values.size() == 1) return out + std::to_string(values[0]);
  if (values.size() == 2) return out + fmt::format("{} or {}", values[0], values[1]);
  // Unlike unknown_variant(), the list form has a colon after "one of" and the numbers stand
  // without backquotes.
  out += "one of: ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out;
}

}  // namespace message
}  // namespace quorval::records
