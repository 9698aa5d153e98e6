/*
 * Implements the TOML value tree's date formatting, its table operations and its error reporting.
 * A table is a sequence of entries searched from the front, which keeps insertion order until it
 * is sorted explicitly. Sorting descends through nested tables and arrays. The context's failure
 * methods fill one stored error and return false, so a caller can report and return in a single
 * statement.
 */
#include "quorval/records/toml_value.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace quorval::records {

std::string TomlDateTime::to_string() const {
  std::string out;
  if (date) out += fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day);
  if (date && time) out.push_back('T');
  if (time) {
    out += fmt::format("{:02}:{:02}:{:02}", time->hour, time->minute, time->second);
    if (time->nanosecond != 0) {
      std::string fraction = fmt::format("{:09}", time->nanosecond);
      // Zero-padding to nine digits comes first so that leading zeros survive: 1000000 ns gives
      // "001000000", trimmed to "001". The nonzero test above guarantees a digit to stop at.
      fraction.erase(fraction.find_last_not_of('0') + 1);
      out += "." + fraction;
    }
  }
  if (offset_minutes) {
    int minutes = *offset_minutes;
    if (minutes == 0) {
      out.push_back('Z');
    } else {
      // The sign is taken before the division, because -30 / 60 is 0 and would lose it. An offset
      // of -30 prints as -00:30, and -90 as -01:30.
      char sign = minutes < 0 ? '-' : '+';
      minutes = std::abs(minutes);
      out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
    }
  }
  return out;
}

// A linear search that returns null when the key is absent. The pointer refers into the entries,
// so do not keep it across an insertion, removal or sort.
const TomlValue* TomlTable::find(std::string_view key) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  return it == entries_.end() ? nullptr : &it->value;
}

TomlValue* TomlTable::find(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  return it == entries_.end() ? nullptr : &it->value;
}

// An existing key keeps its place in the order and has its whole value replaced, position
// included; a new key goes to the end. This is what keeps keys unique.
TomlValue& TomlTable::insert_or_assign(std::string key, TomlValue value) {
  if (TomlValue* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  entries_.push_back(Entry{std::move(key), std::move(value)});
  return entries_.back().value;
}

bool TomlTable::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

namespace {

void sort_value(TomlValue& value) {
  if (TomlTable* table = value.as_table()) {
    table->sort_keys();
  } else if (TomlArray* array = value.as_array()) {
    // Array elements keep their order; only the tables inside them are sorted.
    for (TomlValue& element : *array)
      sort_value(element);
  }
}

}  // namespace

void TomlTable::sort_keys() {
  // Keys are unique, so an unstable sort gives the one byte order.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  for (Entry& entry : entries_)
    sort_value(entry.value);
}

// Entries are compared in sequence, so two tables with the same members in a different order are
// unequal. Sort both first if order should not count.
bool TomlTable::operator==(const TomlTable& other) const {
  return entries_ == other.entries_;
}

Unexpected TomlValue::unexpected() const {
  struct Visitor {
    Unexpected operator()(const std::string& v) const { return Unexpected::of_string(v); }
    Unexpected operator()(std::int64_t v) const {
      // Non-negative integers are reported as unsigned, so 5 and -5 take different routes; the
      // cast cannot change the value here.
      return v < 0 ? Unexpected::of_signed(v) : Unexpected::of_unsigned(static_cast<std::uint64_t>(v));
    }
    Unexpected operator()(double v) const { return Unexpected::of_float(v); }
    Unexpected operator()(bool v) const { return Unexpected::of_bool(v); }
    Unexpected operator()(const TomlDateTime& v) const { return Unexpected::of_datetime(v.to_string()); }
    Unexpected operator()(const TomlArray&) const { return Unexpected::of_sequence(); }
    Unexpected operator()(const TomlTable&) const { return Unexpected::of_map(); }
  };
  return std::visit(Visitor{}, data_);
}

// Clears the variant without the value, so text from an earlier failure cannot linger. The two
// methods below must set theirs after calling this one.
bool TomlContext::fail(std::string message, const TomlValue& at) {
  error_.message = std::move(message);
  error_.message_without_value.clear();
  error_.kind = ErrorKind::data;
  error_.source = ErrorSource::toml;
  error_.position = at.position;
  return false;
}

bool TomlContext::fail_invalid_type(const TomlValue& found, std::string_view expected) {
  fail(message::invalid_type(found.unexpected(), expected, FloatStyle::plain), found);
  error_.message_without_value = message::invalid_type_without_value(found.unexpected(), expected);
  return false;
}

bool TomlContext::fail_invalid_value(const TomlValue& found, std::string_view expected) {
  fail(message::invalid_value(found.unexpected(), expected, FloatStyle::plain), found);
  error_.message_without_value = message::invalid_value_without_value(found.unexpected(), expected);
  return false;
}

bool TomlContext::fail_write(std::string message) {
  error_.message = std::move(message);
  error_.kind = ErrorKind::data;
  error_.source = ErrorSource::writer;
  error_.message_without_value.clear();
  // This failure is given no parsed value to point at, so a position left by an earlier one must
  // go.
  error_.position.reset();
  return false;
}

}  // namespace quorval::records
