#pragma once

// Cutting a text into chunks on character boundaries, and the digest of a
// whole file's bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace keshd::workspace::team_skill_draft {

struct Chunk {
  std::size_t start = 0;  // where the chunk really starts (a character start)
  std::size_t end = 0;    // one past its last byte
  bool complete = false;  // the chunk reaches the end of the text
};

// `text` must be valid UTF-8 and `max` at least 1. A start inside a
// character moves forward to the next one; an end inside a character moves
// back, except that a chunk always holds at least one whole character.
Chunk utf8_chunk(std::string_view text, std::size_t start, std::size_t max);

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace keshd::workspace::team_skill_draft
