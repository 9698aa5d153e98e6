#pragma once

// A look at one JSON text before it becomes a value. The JSON library parses
// without recursion, but writing a value out again (dump) and comparing two
// recurse once per level, so a text nested deeper than anything the daemon
// reads must be refused before it is built.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keshd::json_depth {

inline constexpr std::size_t kMaxDepth = 128;

// Nothing when `text` is exactly one JSON value, white space around it
// allowed, whose arrays and objects nest at most `max_depth` deep; otherwise
// what is wrong: the parser's description of a syntax error, a NUL byte, or
// "JSON nested deeper than {max_depth} levels".
std::optional<std::string> fault(std::string_view text, std::size_t max_depth = kMaxDepth);

}  // namespace keshd::json_depth
