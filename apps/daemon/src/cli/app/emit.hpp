#pragma once

// Printing a result envelope in the output mode of `-o`: "json" (one
// compact line, long strings capped), "table" (text for people) or
// "file:<path>" (the whole envelope written to a file, a receipt printed).

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace keshd::cli::app {

// Prints on `out` and returns the exit code: 0 for a success envelope, else
// the error's `exit` (7 when it has none). An unknown mode or an unwritable
// file is answered with an envelope of its own and exit code 2.
std::int32_t emit(std::string_view output, const nlohmann::ordered_json& envelope, std::ostream& out);

// The same on standard output.
std::int32_t emit(std::string_view output, const nlohmann::ordered_json& envelope);

}  // namespace keshd::cli::app
