#include "telemetry/redact.hpp"

#include <algorithm>
#include <array>

namespace keshd::telemetry {
namespace {

constexpr std::string_view kMask = "***";

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_name_char(char c) {
  return is_alnum(c) || c == '_' || c == '-' || c == '.';
}

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

// Where an unquoted value ends.
bool ends_value(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == ',' || c == ';' || c == ')' ||
         c == '}' || c == ']' || c == '>' || c == '"' || c == '\'';
}

bool marks_secret(std::string_view name) {
  const std::string n = lowered(name);
  if (n.ends_with("tokens")) return false;  // counts such as max_tokens
  static constexpr std::array<std::string_view, 12> kMarkers = {
      "token", "secret",     "password", "passwd", "passphrase", "pwd",
      "auth",  "credential", "cookie",   "apikey", "signature",  "private"};
  if (std::ranges::any_of(kMarkers,
                          [&](std::string_view marker) { return n.find(marker) != std::string::npos; })) {
    return true;
  }
  // "pass", "imap_pass", "smtp-pass"; not "bypass" or "compass".
  if (n == "pass" || n.ends_with("_pass") || n.ends_with("-pass") || n.ends_with(".pass")) return true;
  return n.ends_with("key");
}

bool is_auth_scheme(std::string_view word) {
  const std::string w = lowered(word);
  return w == "bearer" || w == "basic" || w == "token" || w == "digest";
}

// The end of the bracketed value that opens at `i` ('{' or '['): past the
// bracket that closes it, quoted text skipped; the end of the text when it
// never closes.
std::size_t bracket_end(std::string_view text, std::size_t i) {
  std::size_t depth = 0;
  char quote = 0;
  for (std::size_t j = i; j < text.size(); ++j) {
    const char c = text[j];
    if (quote != 0) {
      if (c == '\\') {
        ++j;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return j + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at `i`: a value quoted with escaped
// quotes (\"…\", as debug quoting writes JSON) up to its escaped closing
// quote; quoted up to its closing quote; a table or list up to its closing
// bracket (all of it is secret); else up to the first character that ends a
// value.
std::size_t value_end(std::string_view text, std::size_t i) {
  if (text.substr(i).starts_with("\\\"")) {
    const std::size_t close = text.find("\\\"", i + 2);
    return close == std::string_view::npos ? text.size() : close + 2;
  }
  if (i < text.size() && (text[i] == '{' || text[i] == '[')) return bracket_end(text, i);
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
    const char quote = text[i];
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != quote) {
      j += text[j] == '\\' ? 2 : 1;
    }
    return std::min(j + 1, text.size());
  }
  std::size_t j = i;
  while (j < text.size() && !ends_value(text[j]))
    ++j;
  return j;
}

// Appends the masked form of the value text[i, end): its quotes stay.
void append_masked_value(std::string& out, std::string_view value) {
  if (value.size() >= 4 && value.starts_with("\\\"")) {
    out += "\\\"";
    out += kMask;
    if (value.ends_with("\\\"")) out += "\\\"";
    return;
  }
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
    out += value.front();
    out += kMask;
    if (value.back() == value.front()) out += value.back();
    return;
  }
  out += kMask;
}

// How long a word after a secret's name and a space must be to be taken
// for its value: "password reset failed" keeps "reset".
constexpr std::size_t kBareValueLength = 24;

// Letters, digits and the characters of base64 and hex encodings.
bool is_credential_char(char c) {
  return is_alnum(c) || c == '_' || c == '-' || c == '+' || c == '/' || c == '=';
}

// When the value starting at `i` is on the indented lines below (nothing,
// or only a block marker such as "|" or ">-", left on this line): the end of
// those lines, without the line break that ends them. Else `i`.
std::size_t indented_block_end(std::string_view text, std::size_t i) {
  std::size_t j = i;
  if (j < text.size() && (text[j] == '|' || text[j] == '>')) {
    ++j;
    while (j < text.size() && (text[j] == '-' || text[j] == '+' || (text[j] >= '0' && text[j] <= '9')))
      ++j;
    while (j < text.size() && is_space(text[j]))
      ++j;
  }
  if (text.substr(j).starts_with("\r\n")) {
    ++j;
  }
  if (j >= text.size() || text[j] != '\n') return i;
  std::size_t end = j;
  while (end + 1 < text.size() && is_space(text[end + 1])) {
    const std::size_t next = text.find('\n', end + 1);
    end = next == std::string_view::npos ? text.size() : next;
    if (end == text.size()) break;
  }
  // The value's lines stop before a trailing "\r" of their last break.
  if (end > j && end < text.size() && text[end - 1] == '\r') --end;
  return end == j ? i : end;
}

// name=value, name: value, "name": "value" where the name marks a secret.
std::string mask_assignments(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_name_char(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    std::size_t name_end = i;
    while (name_end < text.size() && is_name_char(text[name_end]))
      ++name_end;
    const std::string_view name = text.substr(i, name_end - i);
    out += name;
    i = name_end;
    if (!marks_secret(name)) continue;

    std::size_t j = i;
    if (text.substr(j).starts_with("\\\"")) {
      j += 2;  // {\"token\":\"…\"}
    } else if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
      ++j;
    }
    while (j < text.size() && is_space(text[j]))
      ++j;
    if (j >= text.size() || (text[j] != '=' && text[j] != ':')) {
      // "oss_team_secret 3f9a…": a long credential after the name and a space.
      std::size_t word_end = j;
      while (word_end < text.size() && is_credential_char(text[word_end]))
        ++word_end;
      const bool word_ends = word_end == text.size() || ends_value(text[word_end]);
      if (j > i && word_ends && word_end - j >= kBareValueLength) {
        out += text.substr(i, j - i);
        out += kMask;
        i = word_end;
      }
      continue;
    }
    ++j;
    if (j < text.size() && text[j] == '=') ++j;  // "=="
    while (j < text.size() && is_space(text[j]))
      ++j;
    if (const std::size_t block = indented_block_end(text, j); block != j) {
      // "password:\n  hunter2": the value is on the indented lines below.
      out += text.substr(i, j - i);
      out += '\n';
      out += kMask;
      i = block;
      continue;
    }
    std::size_t end = value_end(text, j);
    // Nothing to mask, or masked already (a URL's password).
    if (end == j || text.substr(j).starts_with(kMask)) continue;
    out += text.substr(i, j - i);
    const std::string_view value = text.substr(j, end - j);
    if (is_auth_scheme(value) && end < text.size() && is_space(text[end])) {
      // "Authorization: Bearer abc": the scheme stays, its credential goes.
      std::size_t k = end;
      while (k < text.size() && is_space(text[k]))
        ++k;
      const std::size_t credential_end = value_end(text, k);
      if (credential_end > k) {
        out += text.substr(j, k - j);
        out += kMask;
        i = credential_end;
        continue;
      }
    }
    append_masked_value(out, value);
    i = end;
  }
  return out;
}

// "Bearer abc…" anywhere: the credential after the scheme word.
std::string mask_auth_schemes(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_alnum(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    std::size_t word_end = i;
    while (word_end < text.size() && is_alnum(text[word_end]))
      ++word_end;
    const std::string_view word = text.substr(i, word_end - i);
    out += word;
    i = word_end;
    const std::string w = lowered(word);
    if (w != "bearer" && w != "basic") continue;
    std::size_t k = i;
    while (k < text.size() && is_space(text[k]))
      ++k;
    if (k == i) continue;
    const std::size_t end = value_end(text, k);
    // A credential is one long word; "basic setup" is not one.
    if (end - k < 8 || text.substr(k, end - k) == kMask) continue;
    out += text.substr(i, k - i);
    out += kMask;
    i = end;
  }
  return out;
}

// scheme://user:password@host: the password goes.
std::string mask_url_passwords(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t scheme_end = text.find("://", i);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t start = scheme_end + 3;
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           !ends_value(text[end]))
      ++end;
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    out += text.substr(i, start - i);
    if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
      out += authority.substr(0, colon + 1);
      out += kMask;
      out += authority.substr(at);
    } else {
      out += authority;
    }
    i = end;
  }
  out += text.substr(i);
  return out;
}

// The body of every "-----BEGIN … PRIVATE KEY-----" block.
std::string mask_private_keys(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t begin = text.find("-----BEGIN ", i);
    if (begin == std::string_view::npos) break;
    const std::size_t label_end = text.find("-----", begin + 11);
    if (label_end == std::string_view::npos) break;
    const std::string_view label = text.substr(begin + 11, label_end - begin - 11);
    const std::size_t body = label_end + 5;
    if (!label.ends_with("PRIVATE KEY")) {
      out += text.substr(i, body - i);
      i = body;
      continue;
    }
    const std::size_t end = text.find("-----END ", body);
    out += text.substr(i, body - i);
    out += kMask;
    if (end == std::string_view::npos) return out;  // a truncated key hides the rest
    i = end;
  }
  out += text.substr(i);
  return out;
}

bool all_of_range(std::string_view word, std::size_t from, bool (*test)(char)) {
  return std::all_of(word.begin() + static_cast<std::ptrdiff_t>(from), word.end(), test);
}

bool is_upper_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_base64url(char c) {
  return is_alnum(c) || c == '_' || c == '-';
}

// A Discord bot token: the bot's id in base64 (23 to 28 characters), a dot,
// a 6 or 7 character timestamp, a dot, and an HMAC of at least 27.
bool looks_like_discord_token(std::string_view word) {
  const std::size_t first = word.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = word.find('.', first + 1);
  if (second == std::string_view::npos || word.find('.', second + 1) != std::string_view::npos) return false;
  const std::string_view id = word.substr(0, first);
  const std::string_view stamp = word.substr(first + 1, second - first - 1);
  const std::string_view mac = word.substr(second + 1);
  return id.size() >= 23 && id.size() <= 28 && std::ranges::all_of(id, is_alnum) && stamp.size() >= 6 &&
         stamp.size() <= 7 && std::ranges::all_of(stamp, is_base64url) && mac.size() >= 27 &&
         std::ranges::all_of(mac, is_base64url);
}

bool looks_like_token(std::string_view word) {
  struct Prefix {
    std::string_view text;
    std::size_t min_length;
  };
  static constexpr std::array<Prefix, 18> kPrefixes = {{
      {"npm_", 20},
      {"sk_live_", 20},
      {"sk_test_", 20},
      {"rk_live_", 20},
      {"rk_test_", 20},
      {"sk-", 20},
      {"ghp_", 20},
      {"gho_", 20},
      {"ghu_", 20},
      {"ghs_", 20},
      {"ghr_", 20},
      {"github_pat_", 30},
      {"glpat-", 20},
      {"xoxb-", 15},
      {"xoxp-", 15},
      {"xoxa-", 15},
      {"xoxs-", 15},
      {"xoxe-", 15},
  }};
  for (const Prefix& prefix : kPrefixes) {
    if (word.starts_with(prefix.text) && word.size() >= prefix.min_length) return true;
  }
  if (word.size() == 20 && (word.starts_with("AKIA") || word.starts_with("ASIA")) &&
      all_of_range(word, 4, is_upper_alnum)) {
    return true;
  }
  if (word.size() == 39 && word.starts_with("AIza")) return true;
  if (looks_like_discord_token(word)) return true;
  // A JSON web token: three base64url parts, the first an encoded JSON object.
  return word.starts_with("eyJ") && word.size() >= 30 && std::ranges::count(word, '.') == 2;
}

std::string mask_token_shapes(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_name_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_name_char(text[end]))
      ++end;
    const std::string_view word = text.substr(i, end - i);
    out += looks_like_token(word) ? kMask : word;
    i = end;
  }
  return out;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out = mask_private_keys(text);
  out = mask_url_passwords(out);
  out = mask_assignments(out);
  out = mask_auth_schemes(out);
  return mask_token_shapes(out);
}

std::string mask_home(std::string_view text, std::string_view home) {
  if (home.empty()) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t found = text.find(home, i);
    if (found == std::string_view::npos) break;
    out += text.substr(i, found - i);
    out += '~';
    i = found + home.size();
  }
  out += text.substr(i);
  return out;
}

}  // namespace keshd::telemetry
