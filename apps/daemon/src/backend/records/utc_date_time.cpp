/*
 * Turns RFC 3339 text into a UTC instant in two stages. The scan walks the text once and checks
 * its shape and the offset's range; parse_rfc3339 then checks the calendar date and the time of
 * day, removes the offset and makes sure the clock can hold the result. A fault of shape is
 * therefore reported ahead of a bad month or hour. The JSON codec runs the same parser on a string
 * member and passes its message to the reader.
 */
#include "backend/records/utc_date_time.hpp"

#include <cstdint>
#include <limits>

#include "quorval/records/json_reader.hpp"

namespace keshd::backend::records {

using namespace std::chrono;

namespace {

// The scanner keeps views of these texts, so they need static storage, and none may be empty,
// because an empty error means success.
constexpr std::string_view kPrematureEnd = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

// Reads the text left to right; the first failure is kept and every later
// step does nothing.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool failed() const { return !error_.empty(); }
  std::string_view error() const { return error_; }
  bool at_end() const { return pos_ >= text_.size(); }
  bool next_is(char c) const { return !failed() && !at_end() && text_[pos_] == c; }
  bool next_is_digit() const { return !failed() && !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // Does no bounds check: call it only after next_is, next_is_digit or at_end has shown that a
  // character is left.
  char take() { return text_[pos_++]; }

  // Exactly `count` decimal digits.
  int digits(int count) {
    int value = 0;
    for (int i = 0; i < count && !failed(); ++i) {
      if (!next_is_digit()) {
        fail_here();
        return 0;
      }
      value = value * 10 + (take() - '0');
    }
    return value;
  }

  // One of the allowed characters; 0 after a failure.
  char one_of(std::string_view allowed) {
    if (failed()) return 0;
    if (at_end() || allowed.find(text_[pos_]) == std::string_view::npos) {
      fail_here();
      return 0;
    }
    return take();
  }

  // Keeps the first error, so scan can run straight through and test for failure once at the end.
  void fail(std::string_view error) {
    if (!failed()) error_ = error;
  }
  // What stands here (or nothing) is not what the format wants.
  void fail_here() { fail(at_end() ? kPrematureEnd : kInvalid); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view error_;
};

struct Fields {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  // "+08:00" is held as 480 and "-03:30" as -210.
  int offset_minutes = 0;  // east of UTC
};

std::expected<Fields, std::string_view> scan(std::string_view text) {
  Scanner in(text);
  Fields f;
  f.year = in.digits(4);
  in.one_of("-");
  f.month = in.digits(2);
  in.one_of("-");
  f.day = in.digits(2);
  in.one_of("Tt ");
  f.hour = in.digits(2);
  in.one_of(":");
  f.minute = in.digits(2);
  in.one_of(":");
  f.second = in.digits(2);

  if (in.next_is('.')) {
    in.take();
    int count = 0;
    for (; in.next_is_digit(); ++count) {
      const int digit = in.take() - '0';
      // Digits past the nanosecond are read and dropped.
      if (count < 9) f.nanos = f.nanos * 10 + digit;
    }
    if (count == 0) in.fail_here();  // a fraction needs a digit
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos 5 and count 1, and eight more
    // steps make 500000000. With nine or more digits the loop does not run.
    for (; count < 9; ++count)
      f.nanos *= 10;
  }

  const char zone = in.one_of("Zz+-");
  if (zone == '+' || zone == '-') {
    const int hours = in.digits(2);
    in.one_of(":");
    const int minutes = in.digits(2);
    // After a failure digits gives 0, so this test cannot fire on values that were not read.
    if (hours > 23 || minutes > 59) in.fail(kOutOfRange);
    f.offset_minutes = (hours * 60 + minutes) * (zone == '-' ? -1 : 1);
  }
  if (!in.failed() && !in.at_end()) in.fail(kTrailing);
  if (in.failed()) return std::unexpected(in.error());
  return f;
}

}  // namespace

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  auto scanned = scan(text);
  if (!scanned) return std::unexpected(std::string(scanned.error()));
  const Fields& f = *scanned;

  const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                            day{static_cast<unsigned>(f.day)}};
  // date.ok() knows month lengths and leap years, so 2023-02-29 is refused. Second 60 passes in
  // any minute.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) {
    return std::unexpected(std::string(kOutOfRange));
  }
  const int second = f.second == 60 ? 59 : f.second;
  const std::int64_t local_seconds =
      sys_seconds(sys_days(date)).time_since_epoch().count() + f.hour * 3600 + f.minute * 60 + second;
  // Local time is ahead of UTC for an eastern offset, hence the subtraction: 08:00:00+08:00 loses
  // 28800 seconds and becomes 00:00:00Z.
  const std::int64_t utc_seconds = local_seconds - std::int64_t{f.offset_minutes} * 60;

  // The clock holds nanoseconds in 64 bits.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // Both limits stay one second inside the clock's range, so adding a fraction of up to 999999999
  // ns below cannot overflow.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 1'000'000'000 + 1;
  if (utc_seconds > kMax || utc_seconds < kMin) return std::unexpected(std::string(kOutOfRange));
  return UtcTime(seconds(utc_seconds) + nanoseconds(f.nanos));
}

std::int64_t unix_seconds(UtcTime time) {
  // floor, not duration_cast, which rounds towards zero: 1.5 seconds before 1970 gives -2 here
  // instead of -1.
  return floor<seconds>(time.time_since_epoch()).count();
}

}  // namespace keshd::backend::records

namespace quorval::records {

// Writes out only after the whole text has parsed; on failure it keeps its earlier value.
bool Codec<keshd::backend::records::UtcDateTime>::read_json(JsonReader& r,
                                                            keshd::backend::records::UtcDateTime& out) {
  std::string text;
  if (!r.read_string(text, {"an RFC 3339 date-time string"})) return false;
  auto parsed = keshd::backend::records::parse_rfc3339(text);
  if (!parsed) return r.fail_here(std::move(parsed.error()));
  out.time = *parsed;
  return true;
}

}  // namespace quorval::records
