#pragma once

#include <string>

namespace quorval::records::detail {

// Appends the shortest text that reads back as the same double, laid out as
// the system's JSON writer lays floats out: "1.0", "0.001", "1e20", "1.5e-7".
// Not-a-number and infinities are the caller's business.
void append_shortest_float(std::string& out, double value);

// Appends plain decimal digits without an exponent, with ".0" added to a
// whole number: "1.5", "100000000000000000000.0"; "inf", "-inf", "NaN".
void append_plain_float(std::string& out, double value);

}  // namespace quorval::records::detail
