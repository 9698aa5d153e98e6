#pragma once

// Finding, setting, removing and listing values of a TOML value tree by
// dotted key. A tree keeps each table's keys in byte order, so a file
// written from it comes out sorted.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/edit/edit_error.hpp"
#include "quorval/records/toml_value.hpp"

namespace keshd::config::edit {

using quorval::records::TomlTable;
using quorval::records::TomlValue;

// One listed setting: a dotted key and a copy of its value.
struct ConfigPair {
  std::string key;
  TomlValue value;
  bool operator==(const ConfigPair&) const = default;
};

// A copy of the value at the key; "missing key: {key}" when a part is absent
// or a value on the way is not a table (a key without parts is missing too).
std::expected<TomlValue, EditError> get_value_at_key(const TomlValue& root, std::string_view key);

// Puts `value` at the key, creating missing tables on the way and replacing
// whatever was there (a table is replaced, not merged). Fails with
// "{part} is not a table" when a value on the way is not a table (naming the
// part that was to be looked up in it), and "parent for {key} is not a
// table" when the value that would hold the last part is not one.
std::expected<void, EditError> set_value_at_key(TomlValue& root, std::string_view key, TomlValue value);

// Removes the value at the key. "missing key: {key}" when it or a table on
// the way is absent; "parent for {key} is not a table" when the value that
// would hold it is not a table. A table left empty stays.
std::expected<void, EditError> remove_value_at_key(TomlValue& root, std::string_view key);

// Appends one pair per value that is not a table (arrays, arrays of tables
// included, are one pair), descending into tables in key order; keys are
// joined to `prefix` with dots. An empty table adds nothing.
void flatten_pairs(std::optional<std::string_view> prefix, const TomlValue& value,
                   std::vector<ConfigPair>& out);

}  // namespace keshd::config::edit
