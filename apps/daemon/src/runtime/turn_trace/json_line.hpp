#pragma once

// Writes one compact JSON object straight onto the end of a trace buffer,
// key by key, in the order the caller gives them. Nothing is built apart
// first: a line that fails (a text that is not valid UTF-8) is undone by the
// caller cutting the buffer back to where the line began.
//
// Payload values (write_payload) are the long texts of an event: empty ones
// are left out; up to kValueLimit bytes they are written whole, as JSON when
// asked for and the text is one JSON value, otherwise as a string; longer
// ones become the string "<head>\n…[N bytes truncated]…\n<tail>" (N the
// full length in bytes) followed by the key "<key>_original_size" = N.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace keshd::runtime::turn_trace {

inline constexpr std::size_t kValueLimit = 262'144;
inline constexpr std::size_t kHeadTailBytes = 131'072;
// Deeper JSON is written as a string: re-writing it would recurse that deep.
inline constexpr std::size_t kMaxJsonDepth = 128;

class JsonLine {
 public:
  // Appends "{" to `buffer`, which must outlive the line.
  explicit JsonLine(std::string& buffer);

  void unsigned_number(std::string_view key, std::uint64_t value);
  void signed_number(std::string_view key, std::int64_t value);
  void boolean(std::string_view key, bool value);
  void string(std::string_view key, std::string_view value);
  void payload(std::string_view key, std::string_view value, bool as_json);

  // Appends "}\n"; the first failure of any key, if there was one.
  std::expected<void, std::string> close();

 private:
  void key(std::string_view name);
  void string_value(std::string_view value);

  std::string& buffer_;
  bool first_ = true;
  std::string failure_;
};

// True when `text` is exactly one JSON value, white space around it allowed,
// nested at most kMaxJsonDepth deep.
bool is_json_value(std::string_view text);

// The JSON value `text` written again compactly, object members in their
// original order; none when it is not one JSON value.
std::optional<std::string> compact_json(std::string_view text);

}  // namespace keshd::runtime::turn_trace
