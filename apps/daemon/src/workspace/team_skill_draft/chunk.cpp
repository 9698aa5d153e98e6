/*
 * Finds chunk limits that never split a UTF-8 character and adds the digest prefix to a SHA-256.
 */
#include "workspace/team_skill_draft/chunk.hpp"

#include <limits>

#include "quorval/skillpack/manifest.hpp"

namespace keshd::workspace::team_skill_draft {
namespace {

// Continuation bytes have the form 10xxxxxx: in C3 A9, the second masks to 80, the first to C0.
bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

Chunk utf8_chunk(std::string_view text, std::size_t start, std::size_t max) {
  const std::size_t length = text.size();
  if (start >= length) return Chunk{length, length, true};
  while (start < length && is_continuation(text[start]))
    ++start;
  if (start == length) return Chunk{length, length, true};

  std::size_t end =
      max > std::numeric_limits<std::size_t>::max() - start ? length : std::min(start + max, length);
  // For the bytes 61 C3 A9, start 0 and max 2 put the end on A9, so it moves back to 1; start 1
  // and max 1 reach the start again, so the chunk grows to 1..3.
  if (end < length && is_continuation(text[end])) {
    while (end > start && is_continuation(text[end]))
      --end;
    if (end == start) {
      // One character longer than `max`: take it whole.
      end = start + 1;
      while (end < length && is_continuation(text[end]))
        ++end;
    }
  }
  return Chunk{start, end, end >= length};
}

std::string sha256_hex(std::string_view bytes) {
  return std::string(quorval::skillpack::manifest::kDigestPrefix) +
         quorval::skillpack::manifest::sha256_hex(bytes);
}

}  // namespace keshd::workspace::team_skill_draft
