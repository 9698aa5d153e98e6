#pragma once

// `keshd config`: reads and edits single settings of daemon.toml and the
// active team's team.toml by dotted key, printing one result envelope.

#include <cstdint>
#include <filesystem>
#include <iosfwd>

#include <nlohmann/json_fwd.hpp>

#include "cli/commands/config.hpp"
#include "config/edit/edit_error.hpp"
#include "core/layout.hpp"
#include "quorval/records/toml_value.hpp"

namespace keshd::cli::config_cmd {

// Runs the command, prints its envelope on `out` in the chosen output mode
// and returns the envelope's exit code; every failure is an envelope.
std::int32_t run(const Layout& layout, const ConfigArgs& args, std::ostream& out);

// The failure envelope for an editor error: "not_found" (exit 5, next
// "keshd config ls") for a missing key, else "config_error" (exit 2).
nlohmann::ordered_json failed(const config::edit::EditError& error);

// The JSON form of a TOML value; a value JSON cannot hold (a date-time, a
// float that is not finite) becomes its TOML text. A credential inside it
// (a table entry whose key names one, at any depth, arrays included) shows as
// "(set)", so printing a whole table never reveals it.
nlohmann::ordered_json to_json(const quorval::records::TomlValue& value);

}  // namespace keshd::cli::config_cmd
