/*
 * Decodes Base64 in two passes: the first checks the alphabet of the whole text, the second
 * gathers six bits per symbol and emits a byte whenever eight are ready. Empty text decodes to an
 * empty string.
 */
#include "workspace/managed_skill_writer/base64.hpp"

#include <array>
#include <cstdint>

namespace keshd::workspace::managed_skill_writer::base64 {
namespace {

constexpr int kInvalid = -1;

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> table{};
  for (int& entry : table)
    entry = kInvalid;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return table;
}

constexpr std::array<int, 256> kTable = make_table();

std::string invalid_symbol(unsigned char symbol, std::size_t offset) {
  return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::expected<std::string, std::string> decode(std::string_view text) {
  // This runs before the length check, so "A*" is reported as symbol 42 at offset 1 and not as a
  // bad length.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto symbol = static_cast<unsigned char>(text[i]);
    if (kTable[symbol] == kInvalid && symbol != '=') return std::unexpected(invalid_symbol(symbol, i));
  }
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
  // At most two closing "=" count as padding; in "A===" the one at offset 1 is left in the data
  // and refused in the loop.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  const std::size_t data_end = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const auto symbol = static_cast<unsigned char>(text[i]);
    const int value = kTable[symbol];
    if (value == kInvalid) return std::unexpected(std::string("Invalid padding"));  // "=" inside the text
    // At most 12 bits are pending at once, so older bits shifted out of the 32-bit value have
    // already been written.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // The last group holds 2 or 3 symbols: the bits below the last whole byte
  // must be zero, or two texts would decode to the same bytes.
  if (bit_count > 0 && (bits & ((1u << bit_count) - 1)) != 0) {
    // "TWE=" gives "Ma" with two zero bits left over; in "TWF=" those bits are 01, so symbol 70 at
    // offset 2 is refused.
    const std::size_t last = data_end - 1;
    return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
                           ", offset " + std::to_string(last) + ".");
  }
  return out;
}

}  // namespace keshd::workspace::managed_skill_writer::base64
