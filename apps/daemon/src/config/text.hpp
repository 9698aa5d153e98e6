#pragma once

// Text helpers of the config module: Unicode white-space trimming (team ids,
// workspace roots and permission words are trimmed that way) and lossy UTF-8
// for paths shown or handed on as text.

#include "quorval/types/text.hpp"

namespace keshd::config::text {

using quorval::types::text::is_blank;
using quorval::types::text::lossy_utf8;
using quorval::types::text::path_text;
using quorval::types::text::trim;

}  // namespace keshd::config::text
