/*
 * Decodes Base64 in the standard alphabet and hexadecimal, giving either the raw bytes or an error
 * text that names the offending character and its offset. Both decoders are strict: white space,
 * missing padding and odd digit counts are errors. Base64 input is fully checked before decoding
 * starts, so the decoding loop needs no error path.
 */
#include "quorval/runtime_env/codec.hpp"

#include <array>
#include <cstdint>

namespace quorval::runtime_env::codec {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit number, with -1 for bytes outside the alphabet; "=" is one of
// those.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = std::int8_t(i);
  return table;
}
constexpr auto kTable = make_table();

int symbol_value(char c) {
  // Without the cast, a byte above 0x7F could become a negative index where char is signed.
  return kTable[static_cast<unsigned char>(c)];
}

std::string invalid_symbol(char c, std::size_t offset) {
  return "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
         std::to_string(offset) + ".";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quotes printable ASCII as it is and writes the rest as hex, so a newline shows as '\x0a'. The
// quote and backslash are escaped too, which keeps the message unambiguous.
std::string shown_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F && c != '\'' && c != '\\') return std::string("'") + c + "'";
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("'\\x") + kDigits[byte >> 4] + kDigits[byte & 0x0F] + "'";
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  // Only trailing "=" counts as padding; one in the middle is reported as an invalid symbol.
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=')
    ++padding;
  const std::size_t symbols = text.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (symbol_value(text[i]) < 0) return std::unexpected(invalid_symbol(text[i], i));
  }
  // A lone last symbol carries 6 bits, too few for a byte.
  if (symbols % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(symbols));
  const std::size_t needed = (4 - symbols % 4) % 4;
  if (padding != needed) return std::unexpected(std::string("Invalid padding"));
  // The last symbol of a short group may only carry bits that end up in bytes.
  if (symbols % 4 != 0) {
    const std::size_t last = symbols - 1;
    // Two symbols hold 12 bits, leaving 4 unused after one byte; three hold 18, leaving 2. "QQ=="
    // passes, but "QR==" fails because R is 17 and its lowest bit is set.
    const int unused_mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if ((symbol_value(text[last]) & unused_mask) != 0) {
      return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
                             ", offset " + std::to_string(last) + ".");
    }
  }
  std::string out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Bits already output are never cleared; they shift off the top of the unsigned buffer, and
    // the 0xFF mask hides them. For "TQ==", 19 and 16 give 1232, and shifting right by 4 yields
    // 77, "M".
    buffer = (buffer << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::expected<std::string, std::string> decode_hex(std::string_view text) {
  // Checked first so that reading text[i + 1] stays in range.
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    if (high < 0)
      return std::unexpected("Invalid character " + shown_char(text[i]) + " at position " +
                             std::to_string(i));
    const int low = hex_value(text[i + 1]);
    if (low < 0) {
      return std::unexpected("Invalid character " + shown_char(text[i + 1]) + " at position " +
                             std::to_string(i + 1));
    }
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

}  // namespace quorval::runtime_env::codec
