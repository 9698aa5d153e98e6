#pragma once

// The daemon's text helpers: the shared UTF-8 and white-space helpers
// (team ids, workspace roots and permission words are trimmed by Unicode
// white space; paths are shown as lossy UTF-8), plus reading program output.

#include <cstddef>
#include <string>
#include <string_view>

#include "quorval/types/text.hpp"

namespace keshd::text {

using quorval::types::text::debug_quoted;
using quorval::types::text::is_blank;
using quorval::types::text::lossy_utf8;
using quorval::types::text::path_text;
using quorval::types::text::split_white_space;
using quorval::types::text::trim;

// The text up to its first line break ("\n", or "\r\n"); all of it when
// there is none.
std::string_view first_line(std::string_view text);

// Without the ASCII blanks " \t\n\r\f\v" around it: for numbers and
// identifiers in the daemon's own small files (pid, port, device id), where
// Unicode white space is not trimmed.
std::string_view trim_ascii(std::string_view text);

// With the ASCII letters A-Z lowered; every other byte as it is.
std::string ascii_lower(std::string_view text);

// The first `count` characters (code points) of UTF-8 text; all of it when
// shorter. Cuts only before a lead byte, so a character is never split.
std::string_view first_chars(std::string_view text, std::size_t count);

// Without any leading lower-case "v".
std::string_view strip_leading_v(std::string_view text);

}  // namespace keshd::text
