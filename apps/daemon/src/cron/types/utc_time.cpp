/*
 * Writes timestamps as UTC text and reads them back. Parsing moves a Reader once through the text
 * from left to right, and KESHD_TRY leaves parse_utc at the first piece that does not fit. Date
 * and clock ranges are checked only after the whole text is consumed, so trailing characters are
 * reported before an impossible date.
 */
#include "cron/types/utc_time.hpp"

#include <fmt/format.h>
#include <cctype>
#include <cstdint>

namespace keshd::cron::types {
namespace {

using namespace std::chrono;

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kPremature = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kRange = "input is out of range";

// A forward-only cursor over text it does not own. Only peek and done guard the end; skip and
// advance do not, so callers first make sure that the characters are there.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  // The NUL at the end matches none of the characters the parser looks for, so callers can compare
  // without testing done first.
  char peek() const { return done() ? '\0' : text_[pos_]; }
  void skip() { ++pos_; }
  void skip_space() {
    while (!done() && std::isspace(static_cast<unsigned char>(text_[pos_])))
      ++pos_;
  }
  std::string_view rest() const { return text_.substr(pos_); }
  void advance(std::size_t count) { pos_ += count; }

  // Exactly `count` digits.
  std::expected<int, std::string_view> digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (done()) return std::unexpected(kPremature);
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return std::unexpected(kInvalid);
      value = value * 10 + (peek() - '0');
      skip();
    }
    return value;
  }
  std::expected<void, std::string_view> expect(char wanted) {
    if (done()) return std::unexpected(kPremature);
    if (peek() != wanted) return std::unexpected(kInvalid);
    skip();
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Expands to two statements and declares `var` in the enclosing scope, so each name must be new
// there and the macro cannot be the body of an unbraced if.
#define KESHD_TRY(var, expr) \
  auto var = (expr);         \
  if (!var) return std::unexpected(std::string(var.error()));

}  // namespace

UtcTime utc_now() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

std::string format_utc(UtcTime time) {
  // floor rounds down for times before 1970 too, so the time of day is never negative: one
  // nanosecond before the epoch gives 1969-12-31 and 23:59:59.999999999.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const nanoseconds in_day = time - day;
  const hh_mm_ss<nanoseconds> clock(in_day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const std::int64_t nanos = clock.subseconds().count();
  if (nanos != 0) {
    // Picks the shortest width that loses nothing: 5,000,000 ns gives ".005", 1,500,000 ns gives
    // ".001500" and 1,500 ns gives ".000001500". The zero padding keeps the digits in their
    // places.
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

std::expected<UtcTime, std::string> parse_utc(std::string_view text) {
  Reader in(text);
  KESHD_TRY(y, in.digits(4));
  KESHD_TRY(dash1, in.expect('-'));
  KESHD_TRY(mo, in.digits(2));
  KESHD_TRY(dash2, in.expect('-'));
  KESHD_TRY(d, in.digits(2));
  if (in.done()) return std::unexpected(std::string(kPremature));
  if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ') return std::unexpected(std::string(kInvalid));
  in.skip();
  KESHD_TRY(h, in.digits(2));
  KESHD_TRY(colon1, in.expect(':'));
  KESHD_TRY(mi, in.digits(2));
  KESHD_TRY(colon2, in.expect(':'));
  KESHD_TRY(s, in.digits(2));
  std::int64_t nanos = 0;
  if (in.peek() == '.') {
    in.skip();
    int count = 0;
    while (std::isdigit(static_cast<unsigned char>(in.peek()))) {
      // Digits after the ninth are consumed but cut off, not rounded.
      if (count < 9) nanos = nanos * 10 + (in.peek() - '0');
      ++count;
      in.skip();
    }
    if (count == 0) return std::unexpected(std::string(in.done() ? kPremature : kInvalid));
    // Scales a short fraction to nanoseconds: ".5" leaves 5 with a count of 1, and eight
    // multiplications make it 500,000,000.
    for (int i = count; i < 9; ++i)
      nanos *= 10;
  }
  in.skip_space();
  if (in.done()) return std::unexpected(std::string(kPremature));
  minutes offset{0};
  const char zone = in.peek();
  if (zone == 'Z' || zone == 'z') {
    in.skip();
  } else if (in.rest().size() >= 3 && std::tolower(static_cast<unsigned char>(in.rest()[0])) == 'u' &&
             std::tolower(static_cast<unsigned char>(in.rest()[1])) == 't' &&
             std::tolower(static_cast<unsigned char>(in.rest()[2])) == 'c') {
    in.advance(3);
  } else if (zone == '+' || zone == '-') {
    in.skip();
    KESHD_TRY(oh, in.digits(2));
    // The colon is optional, so "+05:30" and "+0530" read alike.
    if (in.peek() == ':') in.skip();
    KESHD_TRY(om, in.digits(2));
    if (*oh > 23 || *om > 59) return std::unexpected(std::string(kRange));
    offset = hours(*oh) + minutes(*om);
    // The sign covers hours and minutes together: "-05:30" is minus 330 minutes.
    if (zone == '-') offset = -offset;
  } else {
    return std::unexpected(std::string(kInvalid));
  }
  in.skip_space();
  if (!in.done()) return std::unexpected(std::string(kTrailing));

  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // ok() refuses days the month does not have, such as 30 February.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::unexpected(std::string(kRange));
  // A leap second reads as the last second of its minute.
  const int second = *s == 60 ? 59 : *s;
  // The fraction is still added to a leap second, so 23:59:60.5 becomes 23:59:59.5.
  UtcTime time = sys_days(date) + hours(*h) + minutes(*mi) + seconds(second) + nanoseconds(nanos);
  // Local time minus its offset is UTC: 01:00 at "+02:00" is 23:00 on the day before.
  return time - offset;
}

}  // namespace keshd::cron::types
