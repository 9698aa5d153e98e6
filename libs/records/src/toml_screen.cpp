#include "toml_screen.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace quorval::records::detail {
namespace {

constexpr const char* kOutside = "non-ASCII character outside a string or comment";
constexpr const char* kAfterBackslash = "non-ASCII character after a backslash in a multi-line string";

bool is_ascii(char c) {
  return static_cast<unsigned char>(c) < 0x80;
}

bool is_space_or_break(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

class Screen {
 public:
  explicit Screen(std::string_view text) : text_(text) {}

  std::optional<Error> run() {
    // A byte order mark opens the file before any token; toml++ skips it.
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    start_key();
    while (!error_ && at_ < text_.size())
      step();
    return error_;
  }

 private:
  struct Frame {
    char open;          // '{' or '['
    std::size_t depth;  // the depth of the frame's members
  };

  void step() {
    const char c = text_[at_];
    if (!is_ascii(c)) return fail(kOutside);
    switch (c) {
      case '#':
        while (at_ < text_.size() && text_[at_] != '\n')
          advance();
        return;
      case '\n':
        if (frames_.empty()) start_key();
        break;
      case ' ':
      case '\t':
      case '\r':
        break;
      default:
        if (in_key_ ? key_char(c) : value_char(c)) return;
        break;
    }
    advance();
  }

  // Returns true when it has moved past the character itself.
  bool key_char(char c) {
    switch (c) {
      case '"':
        basic_string();
        return true;
      case '\'':
        literal_string();
        return true;
      case '[':
        if (frames_.empty() && !in_header_ && segments_ == 1) {
          in_header_ = true;
          advance();
          if (at_ < text_.size() && text_[at_] == '[') advance();
          return true;
        }
        break;
      case '.':
        ++segments_;
        check_depth(base() + segments_);
        break;
      case ']':
        if (in_header_) {
          header_depth_ = segments_;
          in_header_ = false;
          in_key_ = false;
        }
        break;
      case '=':
        value_depth_ = base() + segments_;
        check_depth(value_depth_);
        in_key_ = false;
        expect_value_ = true;
        break;
      case '}':
        close('{');
        break;
      default:
        break;
    }
    return false;
  }

  // A quote, brace or bracket opens a value only where one is expected:
  // after a value has begun, toml++ reads on to the next space, comma,
  // closing bracket or comment (a date may be followed by a time), quotes
  // included, and tests each character it meets.
  bool value_char(char c) {
    const bool opens = expect_value_;
    expect_value_ = false;
    switch (c) {
      case '"':
        if (!opens) return bare_value();
        basic_string();
        return true;
      case '\'':
        if (!opens) return bare_value();
        literal_string();
        return true;
      case '{':
        if (!opens) return bare_value();
        frames_.push_back(Frame{'{', element_depth()});
        start_key();
        break;
      case '[':
        if (!opens) return bare_value();
        frames_.push_back(Frame{'[', element_depth() + 1});
        check_depth(frames_.back().depth);
        expect_value_ = true;
        break;
      case ',':
        if (!frames_.empty() && frames_.back().open == '{') start_key();
        if (!frames_.empty() && frames_.back().open == '[') expect_value_ = true;
        break;
      case '}':
        close('{');
        break;
      case ']':
        close('[');
        break;
      default:
        return bare_value();
    }
    return false;
  }

  // A number, date, time, boolean, inf or nan, or anything toml++ reads as
  // one while it looks for the value's end.
  bool bare_value() {
    bool joined = false;
    while (!error_ && at_ < text_.size()) {
      const char c = text_[at_];
      if (!is_ascii(c)) {
        fail(kOutside);
        return true;
      }
      // A date, a space and a digit read on as a time: toml++ takes the
      // character after that digit without looking, then reads on.
      if (c == ' ' && !joined && at_ + 1 < text_.size() && text_[at_ + 1] >= '0' && text_[at_ + 1] <= '9') {
        joined = true;
        advance_by(2);
        if (at_ < text_.size() && !is_ascii(text_[at_])) {
          fail(kOutside);
          return true;
        }
        if (at_ < text_.size()) advance();
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' || c == ',' || c == '#')
        break;
      advance();
    }
    return true;
  }

  void basic_string() {
    const bool multi_line = text_.substr(at_).starts_with("\"\"\"");
    if (!multi_line) {
      advance();
      while (at_ < text_.size() && text_[at_] != '"' && text_[at_] != '\n') {
        if (text_[at_] == '\\') advance();
        if (at_ < text_.size() && text_[at_] != '\n') advance();
      }
      if (at_ < text_.size() && text_[at_] == '"') advance();
      return;
    }
    advance_by(3);
    while (!error_ && at_ < text_.size()) {
      if (text_[at_] == '"' && text_.substr(at_).starts_with("\"\"\"")) return close_quotes('"');
      if (text_[at_] != '\\') {
        advance();
        continue;
      }
      advance();
      if (at_ >= text_.size()) return;
      if (is_space_or_break(text_[at_])) {
        // toml++ skips the white space after a line-ending backslash with a
        // test that is undefined for some non-ASCII characters.
        while (at_ < text_.size() && is_space_or_break(text_[at_]))
          advance();
        if (at_ < text_.size() && !is_ascii(text_[at_])) return fail(kAfterBackslash);
        continue;
      }
      if (!is_ascii(text_[at_])) return fail(kAfterBackslash);
      advance();
    }
  }

  void literal_string() {
    const bool multi_line = text_.substr(at_).starts_with("'''");
    if (!multi_line) {
      advance();
      while (at_ < text_.size() && text_[at_] != '\'' && text_[at_] != '\n')
        advance();
      if (at_ < text_.size() && text_[at_] == '\'') advance();
      return;
    }
    advance_by(3);
    while (at_ < text_.size()) {
      if (text_.substr(at_).starts_with("'''")) return close_quotes('\'');
      advance();
    }
  }

  // A multi-line string may end in up to five quotes; toml++ judges the run.
  void close_quotes(char quote) {
    while (at_ < text_.size() && text_[at_] == quote)
      advance();
  }

  void start_key() {
    in_key_ = true;
    expect_value_ = false;
    in_header_ = false;
    segments_ = 1;
  }

  void close(char open) {
    if (!frames_.empty() && frames_.back().open == open) frames_.pop_back();
    in_key_ = false;
  }

  // A header counts from the root; other keys from the table they are
  // written in.
  std::size_t base() const {
    if (in_header_) return 0;
    return frames_.empty() ? header_depth_ : frames_.back().depth;
  }

  // The depth of a value about to open: an array's element, or the value
  // after the last `=`.
  std::size_t element_depth() const {
    if (!frames_.empty() && frames_.back().open == '[') return frames_.back().depth;
    return value_depth_;
  }

  void check_depth(std::size_t depth) {
    if (depth > kMaxTomlDepth)
      fail(fmt::format("keys, tables and arrays nested deeper than {} levels", kMaxTomlDepth));
  }

  // Columns count characters, as toml++ does.
  void advance() {
    const char c = text_[at_++];
    if (c == '\n') {
      ++line_;
      column_ = 1;
      return;
    }
    if (at_ < text_.size() && is_continuation(text_[at_])) return;
    ++column_;
  }

  void advance_by(std::size_t count) {
    for (std::size_t i = 0; i < count && at_ < text_.size(); ++i)
      advance();
  }

  static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  void fail(std::string message) {
    if (error_) return;
    Error error;
    error.message = std::move(message);
    error.position = Position{line_, column_};
    error.kind = ErrorKind::syntax;
    error.source = ErrorSource::toml;
    error_ = std::move(error);
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  std::vector<Frame> frames_;
  std::size_t header_depth_ = 0;
  std::size_t value_depth_ = 0;
  std::size_t segments_ = 1;
  bool in_key_ = true;
  bool in_header_ = false;
  bool expect_value_ = false;
  std::optional<Error> error_;
};

}  // namespace

std::optional<Error> screen_toml(std::string_view text) {
  return Screen(text).run();
}

}  // namespace quorval::records::detail
