#pragma once

// daemon.toml as a plain value tree: read whole, and written back whole in
// the pretty layout after the new text has been checked as a DaemonConfig.
// Comments, blank lines and the former key order are not kept.

#include <expected>
#include <filesystem>
#include <string_view>

#include "config/edit/edit_error.hpp"
#include "quorval/records/toml_value.hpp"

namespace keshd::config::edit {

// "read {path}: {system error}" or "parse {path}: {TOML reader's message}".
// A missing file is a read failure; nothing is created.
std::expected<quorval::records::TomlValue, EditError> read_config(const std::filesystem::path& path);

// Writes the tree as pretty TOML through the atomic file writer, unless that
// text does not read as a DaemonConfig: then "validate {path}: {message}"
// and the file stays as it was. Keys no record reads pass and are written.
std::expected<void, EditError> write_config(const std::filesystem::path& path,
                                            const quorval::records::TomlValue& tree);

// The value a `config set` text stands for: the value of the document
// "value = {text}" when that parses (42, 1.5, true, "x", [1, 2], { a = 1 },
// 2024-01-02), else the text itself as a string.
quorval::records::TomlValue parse_value_text(std::string_view text);

}  // namespace keshd::config::edit
