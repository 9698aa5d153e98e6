#include "daemon/server/channels/send_checks.hpp"

#include <fmt/format.h>
#include <array>
#include <cstdint>

#include "core/text.hpp"

namespace keshd::daemon::server::channels {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kTable = make_table();

int symbol_value(char c) {
  return kTable[static_cast<unsigned char>(c)];
}

std::string_view string_member(const quorval::records::JsonValue& request, const char* key) {
  if (!request.is_object()) return {};
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=')
    ++padding;
  const std::size_t symbols = text.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (symbol_value(text[i]) < 0)
      return std::unexpected(
          fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i));
  }
  if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
  if (padding != (4 - symbols % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  if (symbols % 4 != 0) {
    const std::size_t last = symbols - 1;
    const int unused = symbols % 4 == 2 ? 0x0F : 0x03;
    if ((symbol_value(text[last]) & unused) != 0)
      return std::unexpected(
          fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
  }
  std::string out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    buffer = (buffer << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::expected<std::optional<keshd::channels::OutboundFile>, std::string> decode_channel_send_media(
    const quorval::records::JsonValue& request) {
  const std::string_view encoded = string_member(request, "media_base64");
  if (encoded.empty()) return std::nullopt;
  if (encoded.size() > kMaxMediaBase64Chars)
    return std::unexpected(fmt::format("channel-send: media_base64 is {} bytes, over the {}-byte limit",
                                       encoded.size(), kMaxMediaBytes));
  auto bytes = decode_base64(encoded);
  if (!bytes) return std::unexpected(fmt::format("channel-send: invalid media_base64: {}", bytes.error()));
  const std::string_view name = string_member(request, "media_filename");
  return keshd::channels::OutboundFile{
      .bytes = std::move(*bytes), .name = text::is_blank(name) ? std::string("file") : std::string(name)};
}

std::optional<std::string_view> placeholder_target_reason(std::string_view target) {
  std::string_view rest = text::trim(target);
  if (rest.empty()) return "empty target";
  if (rest.starts_with("bot:")) {
    const std::string_view selector = rest.substr(4);
    const std::size_t slash = selector.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == selector.size())
      return "malformed bot selector";
    rest = selector.substr(slash + 1);
  }
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return "missing 'user:'/'chat:' prefix";
  const std::string_view kind = rest.substr(0, colon);
  if (kind != "user" && kind != "chat") return "unknown target kind";
  const std::string_view id = text::trim(rest.substr(colon + 1));
  if (id.empty()) return "empty id";
  if (equals_ignoring_ascii_case(id, "current")) return "unresolved 'current' placeholder";
  return std::nullopt;
}

}  // namespace keshd::daemon::server::channels
