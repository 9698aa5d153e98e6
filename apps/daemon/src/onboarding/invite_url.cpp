#include "onboarding/invite_url.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace keshd::onboarding::invite_url {
namespace {

constexpr std::array<std::string_view, 3> kOwnSchemes = {"quorval", "palvenor", "kesh"};
constexpr std::array<std::string_view, 9> kRefusedSchemes = {"http", "https", "ftp",        "file", "mailto",
                                                            "ws",   "wss",   "javascript", "data"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects lower case, which parse provides. A scheme in neither list passes on its form alone:
// "quorval-dev" is accepted, while "https" stops at the refused list.
bool scheme_accepted(std::string_view scheme) {
  for (auto own : kOwnSchemes)
    if (scheme == own) return true;
  for (auto refused : kRefusedSchemes)
    if (scheme == refused) return false;
  if (scheme.empty() || !(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

// The URL parser's preparation: C0 controls and spaces dropped at both ends,
// tabs and line breaks dropped everywhere.
std::string prepared(std::string_view link) {
  while (!link.empty() && static_cast<unsigned char>(link.front()) <= 0x20) link.remove_prefix(1);
  while (!link.empty() && static_cast<unsigned char>(link.back()) <= 0x20) link.remove_suffix(1);
  std::string out;
  out.reserve(link.size());
  for (char c : link)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that are not UTF-8 become U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the length: 0xC3 shifted right by 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 fits no pattern and gets 0, which marks it bad.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    if (ok && len > 1) {
      // The mask keeps the lead byte's payload bits, 0x1F for a length of two. C3 A9 gives 3, then
      // 3 * 64 + 0x29 = 0xE9.
      std::uint32_t cp = b & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      // The smallest code point that needs this length. C0 AF decodes to 0x2F, below 0x80, so this
      // overlong "/" is refused.
      const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips one byte, not the claimed length, so a good character right after a bad byte
      // survives. A cut-off E2 82 at the end becomes two U+FFFD.
      ++i;
    }
  }
  return out;
}

// application/x-www-form-urlencoded: "+" is a space, escapes decoded.
std::string form_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape that is cut short or has a non-hex digit stays as written, as "%2" or "%zz".
    // Decoded output is not scanned again, so the plus from "%2B" stays a plus.
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Checked once everything is decoded, because one character can span several escapes, as in
  // "%C3%A9".
  return valid_utf8(bytes);
}

// The value of the first pair named `name`.
std::optional<std::string> first_value(std::string_view query, std::string_view name) {
  // Pairs are split before they are decoded, so an escaped "%26" stays inside its value.
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      const std::string_view raw_name = pair.substr(0, eq);
      // A pair without "=" has an empty value, so "?token" is reported as an empty token, not a
      // missing one.
      const std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      if (form_decode(raw_name) == name) return form_decode(raw_value);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// Applied after the first pair is chosen: "broker=&broker=x" leaves the broker absent.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The host as Rust's Debug shows an Option<&str>.
std::string debug_host(const std::optional<std::string>& host) {
  if (!host) return "None";
  std::string out = "Some(\"";
  for (char c : *host) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

bool forbidden_host_char(char c) {
  // The explicit length of 14 keeps the closing NUL in the set; a view built from the literal
  // alone would stop before it.
  static constexpr std::string_view kForbidden = std::string_view(" #/:<>?@[\\]^|\0", 14);
  return kForbidden.find(c) != std::string_view::npos;
}

}  // namespace

// Strips one character per pass until nothing matches, so mixed runs of ASCII and wide spaces go
// too. The result is a view into `text` and must not outlive its storage.
std::string_view trim_unicode_space(std::string_view text) {
  static constexpr std::array<std::string_view, 19> kWide = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    if (ascii_space(text.front())) {
      text.remove_prefix(1);
      changed = true;
      continue;
    }
    for (auto w : kWide)
      if (text.starts_with(w)) {
        text.remove_prefix(w.size());
        changed = true;
        break;
      }
  }
  changed = true;
  while (changed && !text.empty()) {
    changed = false;
    if (ascii_space(text.back())) {
      text.remove_suffix(1);
      changed = true;
      continue;
    }
    for (auto w : kWide)
      if (text.ends_with(w)) {
        text.remove_suffix(w.size());
        changed = true;
        break;
      }
  }
  return text;
}

std::expected<ParsedInvite, std::string> parse(std::string_view link) {
  // Must live to the end of parse: rest, query and authority are views into it.
  const std::string url = prepared(link);
  const auto fail = [](std::string_view why) { return std::unexpected(fmt::format("parse invite url: {}", why)); };

  // scheme ":" — anything else is a relative URL, and there is no base.
  std::size_t colon = 0;
  if (url.empty() || !is_alpha(url[0])) return fail("relative URL without a base");
  while (colon < url.size() &&
         (is_alpha(url[colon]) || is_digit(url[colon]) || url[colon] == '+' || url[colon] == '-' ||
          url[colon] == '.'))
    ++colon;
  if (colon >= url.size() || url[colon] != ':') return fail("relative URL without a base");
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) scheme.push_back(lower(url[i]));
  std::string_view rest = std::string_view(url).substr(colon + 1);

  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  // Cut off before the authority is read, so a "/" or "@" in a query value is not taken for a part
  // of the host.
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  std::optional<std::string> host;
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    // A bracketed address has colons of its own, so its port is looked for only after the "]".
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("invalid IPv6 address");
      port = authority.substr(close + 1);
      authority = authority.substr(0, close + 1);
      if (!port.empty() && !port.starts_with(':')) return fail("invalid domain character");
      if (!port.empty()) port.remove_prefix(1);
    } else if (const auto pc = authority.find(':'); pc != std::string_view::npos) {
      port = authority.substr(pc + 1);
      authority = authority.substr(0, pc);
    }
    std::uint32_t port_value = 0;
    for (char c : port) {
      if (!is_digit(c)) return fail("invalid port number");
      port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so the value is at most 65535 before the next multiplication and
      // cannot overflow. An empty port, as in "invite:", passes.
      if (port_value > 65535) return fail("invalid port number");
    }
    if (!authority.starts_with('['))
      for (char c : authority)
        if (forbidden_host_char(c)) return fail("invalid domain character");
    host = std::string(authority);
  }

  if (!scheme_accepted(scheme))
    return std::unexpected(fmt::format(
        "invite url scheme must be a Quorval app scheme (e.g. quorval, quorval-dev), got {}", scheme));
  // The host is compared as written, so "Invite" is refused. Without "//" there is no host, and
  // "quorval:invite?token=x" reports None.
  if (host != "invite")
    return std::unexpected(fmt::format("invite url host must be 'invite', got {}", debug_host(host)));

  auto token = first_value(query, "token");
  if (!token) return std::unexpected(std::string("invite url missing 'token'"));
  if (token->empty()) return std::unexpected(std::string("invite token is empty"));

  ParsedInvite parsed{.token = std::move(*token),
                      .scheme = std::move(scheme),
                      .broker = non_empty(first_value(query, "broker")),
                      .cloud_api_url = non_empty(first_value(query, "cloud_api_url")),
                      .support_owner = std::nullopt};
  if (auto owner = first_value(query, "support_owner")) {
    const auto trimmed = trim_unicode_space(*owner);
    if (!trimmed.empty()) parsed.support_owner = std::string(trimmed);
  }
  return parsed;
}

}  // namespace keshd::onboarding::invite_url
