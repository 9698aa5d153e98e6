#pragma once

// A TOML document as a tree of values of our own, so that TOML readers and
// writers need no TOML library in their headers. Every value keeps its exact
// TOML type (integer and float apart; offset and local date-times, local
// dates and local times apart) and, when it was parsed, where it stood.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorval/records/error.hpp"

namespace quorval::records {

struct TomlDate {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  bool operator==(const TomlDate&) const = default;
};

struct TomlTime {
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanosecond = 0;
  bool operator==(const TomlTime&) const = default;
};

// An offset date-time (date, time and offset), a local date-time (date and
// time), a local date or a local time.
struct TomlDateTime {
  std::optional<TomlDate> date;
  std::optional<TomlTime> time;
  std::optional<int> offset_minutes;

  // The TOML text: date and time joined by T, seconds always shown, a
  // fraction only when not zero, then Z or the offset.
  std::string to_string() const;
  bool operator==(const TomlDateTime&) const = default;
};

class TomlValue;

// A table keeps its keys in the order they were put in; a parsed table
// holds them in byte order.
class TomlTable {
 public:
  struct Entry;

  bool empty() const;
  std::size_t size() const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }

  const TomlValue* find(std::string_view key) const;
  TomlValue* find(std::string_view key);
  // Replaces the value of an existing key where it stands, or appends.
  TomlValue& insert_or_assign(std::string key, TomlValue value);
  bool erase(std::string_view key);
  // Puts the keys of this table and of every table below it in byte order.
  void sort_keys();

  bool operator==(const TomlTable&) const;

 private:
  std::vector<Entry> entries_;
};

using TomlArray = std::vector<TomlValue>;

class TomlValue {
 public:
  using Data = std::variant<std::string, std::int64_t, double, bool, TomlDateTime, TomlArray, TomlTable>;

  // An empty table. The constructors are defined below, where every type
  // they touch is complete.
  TomlValue();
  TomlValue(Data data);         // NOLINT: a value is its data
  TomlValue(const char* text);  // NOLINT

  const Data& data() const { return data_; }
  Data& data() { return data_; }

  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&data_); }
  const double* as_float() const { return std::get_if<double>(&data_); }
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const TomlDateTime* as_datetime() const { return std::get_if<TomlDateTime>(&data_); }
  const TomlArray* as_array() const { return std::get_if<TomlArray>(&data_); }
  const TomlTable* as_table() const { return std::get_if<TomlTable>(&data_); }
  TomlArray* as_array() { return std::get_if<TomlArray>(&data_); }
  TomlTable* as_table() { return std::get_if<TomlTable>(&data_); }

  // Where the value began in the text it was parsed from.
  std::optional<Position> position;

  // What type errors call this value: "integer `5`", "map", ...
  Unexpected unexpected() const;

  // Equal values; positions are not compared.
  bool operator==(const TomlValue& other) const { return data_ == other.data_; }

 private:
  Data data_;
};

struct TomlTable::Entry {
  std::string key;
  TomlValue value;
  bool operator==(const Entry&) const = default;
};

inline TomlValue::TomlValue() : data_(TomlTable{}) {}
inline TomlValue::TomlValue(Data data) : data_(std::move(data)) {}
inline TomlValue::TomlValue(const char* text) : data_(std::string(text)) {}

inline bool TomlTable::empty() const {
  return entries_.empty();
}
inline std::size_t TomlTable::size() const {
  return entries_.size();
}

// Parses a whole TOML document. A syntax error carries the TOML parser's
// description and its position.
std::expected<TomlTable, Error> parse_toml(std::string_view text);

// Writes a document in the system's pretty layout:
// - a table's plain keys before its sub-tables; tables in their order;
// - each table under its own [header], except a non-empty table that holds
//   only tables (and arrays of tables), which gets no header of its own;
// - an array whose elements are all tables as [[header]] entries;
// - an array of two or more values with one value a line, indented by four
//   spaces, a comma after each value, the last included;
// - a blank line before every header but a first one.
std::string write_toml(const TomlTable& document);

// Appends `text` as a TOML basic string: in double quotes, with quotes,
// backslashes and control characters escaped.
void append_toml_string(std::string& out, std::string_view text);

// ---- reading and writing records: error state ------------------------------

// Carries the one error of a TOML read or write while it travels outwards.
class TomlContext {
 public:
  // A reading error placed at value.
  bool fail(std::string message, const TomlValue& at);
  bool fail_invalid_type(const TomlValue& found, std::string_view expected);
  bool fail_invalid_value(const TomlValue& found, std::string_view expected);
  // A writer's refusal, such as "u64 value was too large".
  bool fail_write(std::string message);

  void prepend_key(std::string_view key) { error_.path.prepend_key(key); }
  void prepend_index(std::size_t index) { error_.path.prepend_index(index); }
  Error take_error() { return std::move(error_); }

 private:
  Error error_;
};

}  // namespace quorval::records
