// Arbitrary text as an invite link pasted into the desktop's claim form.
// A parse may fail, but what it gives must be what the claim relies on: a
// non-empty token, a lower-case app scheme, fields absent rather than
// empty, valid UTF-8 in every decoded value and a trimmed support owner.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "onboarding/invite_url.hpp"
#include "checks.hpp"

namespace {

namespace invite_url = keshd::onboarding::invite_url;
using quorval_fuzz::check;

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    std::uint32_t cp = len == 1 ? lead : lead & (0xFFu >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 0x2) return false;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    const std::uint32_t least = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void check_optional(const std::optional<std::string>& value, const char* what) {
  if (!value) return;
  check(!value->empty(), what);
  check(valid_utf8(*value), what);
}

void check_trim(std::string_view text) {
  const std::string_view trimmed = invite_url::trim_unicode_space(text);
  check(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
        "the trim is not a part of its text");
  check(invite_url::trim_unicode_space(trimmed) == trimmed, "trimming twice trims more");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  check_trim(link);

  const auto parsed = invite_url::parse(link);
  if (!parsed) {
    check(!parsed.error().empty(), "a refusal without a reason");
    return 0;
  }
  check(!parsed->token.empty(), "an empty token");
  check(valid_utf8(parsed->token), "a token that is not UTF-8");
  check(!parsed->scheme.empty(), "an empty scheme");
  for (const char c : parsed->scheme) check(!(c >= 'A' && c <= 'Z'), "a scheme with upper case");
  check(parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "file",
        "a web or file scheme was taken");
  check_optional(parsed->broker, "a bad broker");
  check_optional(parsed->cloud_api_url, "a bad cloud API address");
  check_optional(parsed->support_owner, "a bad support owner");
  if (parsed->support_owner)
    check(invite_url::trim_unicode_space(*parsed->support_owner) == *parsed->support_owner,
          "an untrimmed support owner");

  // The parse reads the link alone.
  check(invite_url::parse(link) == parsed, "two parses of one link differ");
  return 0;
}
