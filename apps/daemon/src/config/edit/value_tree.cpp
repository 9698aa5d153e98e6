/*
 * Edits and reads a TOML tree by stepping one key part at a time through pointers into the tree
 * itself, so set and remove change the caller's tree in place while a get returns a copy. The two
 * edits take their parts from key_parts and pass its error on; the get uses split_key and reports
 * an empty result as a missing key.
 */
#include "config/edit/value_tree.hpp"

#include "config/edit/keys.hpp"

namespace keshd::config::edit {
namespace {

EditError missing_key(std::string_view key) {
  return EditError{"missing key: " + std::string(key)};
}

EditError parent_not_table(std::string_view key) {
  return EditError{"parent for " + std::string(key) + " is not a table"};
}

}  // namespace

std::expected<TomlValue, EditError> get_value_at_key(const TomlValue& root, std::string_view key) {
  const std::vector<std::string> parts = split_key(key);
  if (parts.empty()) return std::unexpected(missing_key(key));
  const TomlValue* current = &root;
  for (const std::string& part : parts) {
    const TomlTable* table = current->as_table();
    // A value that is not a table and a table without the part both leave `next` null, so they
    // share one error.
    const TomlValue* next = table != nullptr ? table->find(part) : nullptr;
    if (next == nullptr) return std::unexpected(missing_key(key));
    current = next;
  }
  return *current;
}

std::expected<void, EditError> set_value_at_key(TomlValue& root, std::string_view key, TomlValue value) {
  auto parts = key_parts(key);
  if (!parts) return std::unexpected(parts.error());
  TomlValue* current = &root;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& part = (*parts)[i];
    TomlTable* table = current->as_table();
    if (table == nullptr) return std::unexpected(EditError{part + " is not a table"});
    TomlValue* next = table->find(part);
    // A missing part becomes an empty table and the walk goes on inside it: setting "a.b.c" in an
    // empty root creates a, then b in it. Everything below a created table is new as well, so the
    // "not a table" errors can only come before the first creation, and a failed set leaves the
    // tree unchanged.
    current = next != nullptr ? next : &table->insert_or_assign(part, TomlValue(TomlTable{}));
  }
  TomlTable* parent = current->as_table();
  if (parent == nullptr) return std::unexpected(parent_not_table(key));
  parent->insert_or_assign(parts->back(), std::move(value));
  // New keys were appended; put every table back in byte order.
  root.as_table()->sort_keys();
  return {};
}

std::expected<void, EditError> remove_value_at_key(TomlValue& root, std::string_view key) {
  auto parts = key_parts(key);
  if (!parts) return std::unexpected(parts.error());
  TomlValue* current = &root;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    TomlTable* table = current->as_table();
    // With a = 1, removing "a.b.c" ends here as a missing key, because b is looked up in a number.
    // Removing "a.b" leaves the loop after a and gets the parent error below.
    TomlValue* next = table != nullptr ? table->find((*parts)[i]) : nullptr;
    if (next == nullptr) return std::unexpected(missing_key(key));
    current = next;
  }
  TomlTable* parent = current->as_table();
  if (parent == nullptr) return std::unexpected(parent_not_table(key));
  if (!parent->erase(parts->back())) return std::unexpected(missing_key(key));
  return {};
}

void flatten_pairs(std::optional<std::string_view> prefix, const TomlValue& value,
                   std::vector<ConfigPair>& out) {
  const TomlTable* table = value.as_table();
  if (table == nullptr) return;
  for (const auto& entry : table->entries()) {
    std::string key = prefix ? std::string(*prefix) + "." + entry.key : entry.key;
    if (entry.value.as_table() != nullptr) {
      // The prefix is only a view of `key`, which stays alive until the recursive call returns.
      flatten_pairs(key, entry.value, out);
    } else {
      out.push_back(ConfigPair{std::move(key), entry.value});
    }
  }
}

}  // namespace keshd::config::edit
