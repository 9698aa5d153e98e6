/*
 * Turns text such as "1h 30m" into seconds plus nanoseconds and back. Parsing goes through the
 * text once with a scanner, looks each unit up in a table and sums the items as 128-bit nanosecond
 * counts, splitting off the seconds only at the end. Formatting divides by the same year and month
 * lengths that parsing multiplies by, so the two must change together or a saved value would read
 * back different. The codec functions wrap both directions for JSON and TOML and turn a text that
 * does not parse into the reader's own error.
 */
#include "config/duration.hpp"

#include <array>
#include <limits>

#include "quorval/records/codec.hpp"

namespace keshd::config {
namespace {

// Sums can exceed 64 bits of nanoseconds long before they exceed 64 bits of
// seconds, so the arithmetic runs in 128 bits and is checked against the
// largest Duration.
__extension__ using Wide = unsigned __int128;

constexpr Wide kNanosPerSecond = 1'000'000'000;
// About 1.8e28, far below the 128-bit limit of about 3.4e38. That headroom lets the code below
// multiply an accepted value by ten, or add two of them, without wrapping.
constexpr Wide kMaxNanos =
    static_cast<Wide>(std::numeric_limits<std::uint64_t>::max()) * kNanosPerSecond + (kNanosPerSecond - 1);

constexpr std::uint64_t kSecondsPerMonth = 2'630'016;  // 30.44 days
constexpr std::uint64_t kSecondsPerYear = 31'557'600;  // 365.25 days

// How a fraction of the unit must come out whole.
enum class Grain { none, nanosecond, second };

// The grain decides which fractions are accepted: "0.0001m" is 6 ms and passes, while "0.0001h" is
// 0.36 s and is refused because hours must come out in whole seconds.
struct Unit {
  std::string_view name;
  Wide nanos;  // length of one unit
  Grain grain;
};

constexpr Wide seconds(std::uint64_t s) {
  return static_cast<Wide>(s) * kNanosPerSecond;
}

// Case matters: "m" is a minute and "M" a month. The order of the rows does not, as a lookup
// compares whole names and no name appears twice.
const std::array<Unit, 40> kUnits = {{
    {"nanos", 1, Grain::none},
    {"nsec", 1, Grain::none},
    {"ns", 1, Grain::none},
    {"usec", 1'000, Grain::nanosecond},
    {"us", 1'000, Grain::nanosecond},
    {"\xC2\xB5s", 1'000, Grain::nanosecond},  // the micro sign
    {"millis", 1'000'000, Grain::nanosecond},
    {"msec", 1'000'000, Grain::nanosecond},
    {"ms", 1'000'000, Grain::nanosecond},
    {"seconds", seconds(1), Grain::nanosecond},
    {"second", seconds(1), Grain::nanosecond},
    {"secs", seconds(1), Grain::nanosecond},
    {"sec", seconds(1), Grain::nanosecond},
    {"s", seconds(1), Grain::nanosecond},
    {"minutes", seconds(60), Grain::nanosecond},
    {"minute", seconds(60), Grain::nanosecond},
    {"mins", seconds(60), Grain::nanosecond},
    {"min", seconds(60), Grain::nanosecond},
    {"m", seconds(60), Grain::nanosecond},
    {"hours", seconds(3'600), Grain::second},
    {"hour", seconds(3'600), Grain::second},
    {"hrs", seconds(3'600), Grain::second},
    {"hr", seconds(3'600), Grain::second},
    {"h", seconds(3'600), Grain::second},
    {"days", seconds(86'400), Grain::second},
    {"day", seconds(86'400), Grain::second},
    {"d", seconds(86'400), Grain::second},
    {"weeks", seconds(604'800), Grain::second},
    {"week", seconds(604'800), Grain::second},
    {"wks", seconds(604'800), Grain::second},
    {"wk", seconds(604'800), Grain::second},
    {"w", seconds(604'800), Grain::second},
    {"months", seconds(kSecondsPerMonth), Grain::second},
    {"month", seconds(kSecondsPerMonth), Grain::second},
    {"M", seconds(kSecondsPerMonth), Grain::second},
    {"years", seconds(kSecondsPerYear), Grain::second},
    {"year", seconds(kSecondsPerYear), Grain::second},
    {"yrs", seconds(kSecondsPerYear), Grain::second},
    {"yr", seconds(kSecondsPerYear), Grain::second},
    {"y", seconds(kSecondsPerYear), Grain::second},
}};

// An empty name matches no row, which is how a number without a unit gets refused. The pointer
// leads into the static table, so it stays valid.
const Unit* find_unit(std::string_view name) {
  for (const Unit& unit : kUnits) {
    if (unit.name == name) return &unit;
  }
  return nullptr;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Needs `pos` inside the text. Each byte of the micro sign counts only beside its partner, so a
// stray half ends the unit.
bool is_unit_char(std::string_view text, std::size_t pos) {
  char c = text[pos];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The two bytes of U+00B5.
  return (c == '\xC2' && pos + 1 < text.size() && text[pos + 1] == '\xB5') ||
         (c == '\xB5' && pos > 0 && text[pos - 1] == '\xC2');
}

// The text scanned left to right.
class Scanner {
 public:
  // Keeps a view, not a copy: the text must outlive the scanner and every piece it hands out.
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  void skip_blanks() {
    while (!at_end() && is_blank(text_[pos_]))
      ++pos_;
  }
  // May be empty, without moving, when no digit is next; the parser tests for that.
  std::string_view digits() {
    return take_while([this] { return is_digit(text_[pos_]); });
  }
  std::string_view unit() {
    return take_while([this] { return is_unit_char(text_, pos_); });
  }
  bool take(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

 private:
  // The end test comes first because the predicates index the text at `pos_` unchecked.
  template <class Pred>
  std::string_view take_while(Pred pred) {
    std::size_t start = pos_;
    while (!at_end() && pred())
      ++pos_;
    return text_.substr(start, pos_ - start);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// A run of digits as a number; none when it passes `limit`.
std::optional<Wide> to_number(std::string_view digits, Wide limit) {
  Wide value = 0;
  for (char c : digits) {
    // Cannot wrap: `value` is at most `limit` before this step, and the limits passed in stay at
    // or below kMaxNanos. An empty run of digits gives 0.
    value = value * 10 + static_cast<Wide>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

// The nanoseconds of "<whole>.<fraction> <unit>", or none when the fraction
// does not come out whole at the unit's grain or the value is too large.
std::optional<Wide> item_nanos(std::string_view whole, std::string_view fraction, const Unit& unit) {
  // Dividing the limit by the unit length means the product below cannot pass kMaxNanos.
  auto whole_value = to_number(whole, kMaxNanos / unit.nanos);
  if (!whole_value) return std::nullopt;
  Wide total = *whole_value * unit.nanos;

  // Trailing zeros carry no value, so "1.500s" equals "1.5s", and "5.0ns" is accepted although
  // that unit takes no fraction.
  while (!fraction.empty() && fraction.back() == '0')
    fraction.remove_suffix(1);
  if (fraction.empty()) return total;
  if (unit.grain == Grain::none) return std::nullopt;
  // A fraction this long can never make a whole number at either grain, and
  // a shorter one keeps the products below 128 bits.
  if (fraction.size() > 24) return std::nullopt;

  // For "1.5h" the scale is 10, the numerator 5 and the unit 3,600 grains of a second: 18,000 / 10
  // leaves no remainder and gives 1,800 s. For "0.0001h" it is 3,600 / 10,000, which does not
  // divide, so the item is refused.
  Wide scale = 1;
  for (std::size_t i = 0; i < fraction.size(); ++i)
    scale *= 10;
  // The dereference holds because n digits are always below 10^n, so the limit is not passed.
  Wide numerator = *to_number(fraction, scale);
  Wide grain_length = unit.grain == Grain::second ? kNanosPerSecond : 1;
  Wide units_of_grain = unit.nanos / grain_length;
  Wide product = numerator * units_of_grain;
  if (product % scale != 0) return std::nullopt;
  Wide extra = product / scale * grain_length;
  // Compared by subtraction so that nothing is added before it is known to fit; `extra` is less
  // than one unit, far below kMaxNanos.
  if (total > kMaxNanos - extra) return std::nullopt;
  return total + extra;
}

std::string counted(std::uint64_t count, std::string_view word) {
  return std::to_string(count) + std::string(word) + (count == 1 ? "" : "s");
}

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // Summed in 128 bits because `seconds` can go far beyond what chrono counts in nanoseconds,
  // about 292 years with a 64-bit rep.
  Wide total = static_cast<Wide>(seconds) * kNanosPerSecond + nanos;
  if (total > static_cast<Wide>(kMax)) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(total));
}

std::optional<Duration> parse_duration(std::string_view text) {
  // The one number allowed without a unit, and only in exactly this form: " 0" and "00" are
  // refused below.
  if (text == "0") return Duration{};
  Scanner scan(text);
  scan.skip_blanks();
  if (scan.at_end()) return std::nullopt;

  Wide total = 0;
  // Each pass takes at least one digit or returns, so the loop ends. Blanks between items are
  // optional, since a letter ends the digits and a digit ends the unit: "1h30m" adds 3,600 s and
  // 1,800 s. A sign or a leading point leaves `whole` empty and fails.
  while (!scan.at_end()) {
    std::string_view whole = scan.digits();
    if (whole.empty()) return std::nullopt;
    std::string_view fraction;
    // A point must have digits after it, so "1.h" is refused.
    if (scan.take('.')) {
      fraction = scan.digits();
      if (fraction.empty()) return std::nullopt;
    }
    scan.skip_blanks();
    const Unit* unit = find_unit(scan.unit());
    if (unit == nullptr) return std::nullopt;
    auto nanos = item_nanos(whole, fraction, *unit);
    // Tested before adding, so `total` never passes kMaxNanos. Repeated units simply add up: "1h
    // 1h" is two hours.
    if (!nanos || total > kMaxNanos - *nanos) return std::nullopt;
    total += *nanos;
    scan.skip_blanks();
  }
  // The bound on `total` makes the quotient fit 64 bits, and the remainder is below one second as
  // Duration requires.
  return Duration{static_cast<std::uint64_t>(total / kNanosPerSecond),
                  static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

// Each step takes the largest unit out of what the previous one left. Years and months are average
// lengths, not calendar ones, so 365 days prints as "11months 30days 3h 50m 24s".
std::string format_duration(const Duration& duration) {
  if (duration.seconds == 0 && duration.nanos == 0) return "0s";
  std::uint64_t rest = duration.seconds;
  const std::uint64_t years = rest / kSecondsPerYear;
  rest %= kSecondsPerYear;
  const std::uint64_t months = rest / kSecondsPerMonth;
  rest %= kSecondsPerMonth;
  const std::uint64_t days = rest / 86'400;
  rest %= 86'400;
  const std::uint64_t hours = rest / 3'600;
  rest %= 3'600;
  const std::uint64_t minutes = rest / 60;
  const std::uint64_t secs = rest % 60;
  // 1,500,250 ns splits into 1 ms, 500 us and 250 ns.
  const std::uint32_t millis = duration.nanos / 1'000'000;
  const std::uint32_t micros = duration.nanos / 1'000 % 1'000;
  const std::uint32_t nanos = duration.nanos % 1'000;

  std::string out;
  // Skips zero parts and puts a blank before all but the first one written.
  auto add = [&out](std::uint64_t count, const std::string& part) {
    if (count == 0) return;
    if (!out.empty()) out += ' ';
    out += part;
  };
  add(years, counted(years, "year"));
  add(months, counted(months, "month"));
  add(days, counted(days, "day"));
  add(hours, std::to_string(hours) + "h");
  add(minutes, std::to_string(minutes) + "m");
  add(secs, std::to_string(secs) + "s");
  add(millis, std::to_string(millis) + "ms");
  add(micros, std::to_string(micros) + "us");
  add(nanos, std::to_string(nanos) + "ns");
  return out;
}

}  // namespace keshd::config

namespace quorval::records {

namespace {
constexpr std::string_view kExpected = "a duration";
}  // namespace

// `out` is assigned only once the text has parsed, so a failed read leaves the caller's value
// alone.
bool Codec<keshd::config::Duration>::read_json(JsonReader& r, keshd::config::Duration& out) {
  std::string text;
  if (!r.read_string(text, {kExpected})) return false;
  auto parsed = keshd::config::parse_duration(text);
  if (!parsed) return r.fail_here(message::invalid_value(Unexpected::of_string(text), kExpected));
  out = *parsed;
  return true;
}

void Codec<keshd::config::Duration>::write_json(JsonWriter& w, const keshd::config::Duration& value) {
  w.string_value(keshd::config::format_duration(value));
}

// A value that is not a string is reported as a wrong type, a string that does not parse as a
// wrong value. `out` changes only on success.
bool Codec<keshd::config::Duration>::read_toml(TomlContext& c, const TomlValue& value,
                                               keshd::config::Duration& out) {
  const std::string* text = value.as_string();
  if (text == nullptr) return c.fail_invalid_type(value, kExpected);
  auto parsed = keshd::config::parse_duration(*text);
  if (!parsed) return c.fail_invalid_value(value, kExpected);
  out = *parsed;
  return true;
}

bool Codec<keshd::config::Duration>::write_toml(TomlContext&, const keshd::config::Duration& value,
                                                TomlValue& out) {
  out = TomlValue(keshd::config::format_duration(value));
  return true;
}

}  // namespace quorval::records
