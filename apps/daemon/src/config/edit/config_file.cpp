/*
 * Moves daemon.toml between disk and a plain value tree, and turns typed text into a value for
 * such a tree. Writing makes the text first, checks it, and only then hands that same text to the
 * file writer, so what was checked is what gets stored.
 */
#include "config/edit/config_file.hpp"

#include <string>

#include "config/atomic_file.hpp"
#include "config/daemon_config.hpp"
#include "config/read_text.hpp"
#include "core/error.hpp"

namespace keshd::config::edit {

using quorval::records::TomlTable;
using quorval::records::TomlValue;

std::expected<TomlValue, EditError> read_config(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(EditError{"read " + path.string() + ": " + os_error_text(text.error())});
  auto document = quorval::records::parse_toml(*text);
  if (!document) {
    return std::unexpected(EditError{"parse " + path.string() + ": " + document.error().to_string()});
  }
  return TomlValue(std::move(*document));
}

std::expected<void, EditError> write_config(const std::filesystem::path& path, const TomlValue& tree) {
  const TomlTable* table = tree.as_table();
  // A root that is not a table becomes empty text, which still has to pass the check below.
  const std::string text = table != nullptr ? quorval::records::write_toml(*table) : std::string();
  if (auto checked = from_toml_text(text); !checked) {
    return std::unexpected(EditError{"validate " + path.string() + ": " + checked.error()});
  }
  if (auto written = atomic_file::write(path, text); !written) {
    return std::unexpected(EditError{os_error_text(written.error())});
  }
  return {};
}

TomlValue parse_value_text(std::string_view text) {
  // Posing as an assignment lets the TOML reader choose the type: `42` gives an integer, while
  // `info` does not parse and falls through to the string below.
  auto document = quorval::records::parse_toml("value = " + std::string(text));
  if (document) {
    if (const TomlValue* value = document->find("value")) return *value;
  }
  return TomlValue(std::string(text));
}

}  // namespace keshd::config::edit
