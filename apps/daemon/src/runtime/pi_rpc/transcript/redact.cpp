/*
 * Builds a redacted copy of a JSON value and leaves the input untouched. redact_value walks arrays
 * and objects recursively, leaves out members that hold large base64 text under certain names, and
 * sends the other strings through a token pass and then a key pass. Numbers, booleans and nulls
 * are copied as they are, and so are member names.
 */
#include "runtime/pi_rpc/transcript/redact.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace keshd::runtime::pi_rpc::transcript {

namespace {

constexpr std::string_view kTokenMarker = "eyJ";
constexpr std::string_view kKeyPrefix = "sk-";
constexpr std::size_t kMinBlobBytes = 256;
constexpr std::array<std::string_view, 4> kBlobKeys = {"data", "bytes", "base64", "binary"};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_token_char(char c) {
  return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
}

bool is_base64_char(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '/' || c == '=';
}

std::string redact_tokens(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t at = text.find(kTokenMarker, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    std::size_t end = at;
    while (end < text.size() && is_token_char(text[end]))
      ++end;
    const std::string_view run = text.substr(at, end - at);
    // The run includes the marker, so "eyJa.b.cd" with two dots and 9 characters is replaced,
    // while "eyJa.b.c" with 8 stays.
    if (std::count(run.begin(), run.end(), '.') == 2 && run.size() >= 9) {
      out.append("[redacted]");
      i = end;
    } else {
      out.append(kTokenMarker);
      // Steps past the marker only, not the whole run, so a second marker further along in the
      // same run is still examined.
      i = at + kTokenMarker.size();
    }
  }
  out.append(text.substr(i));
  return out;
}

std::string redact_keys(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t at = text.find(kKeyPrefix, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    std::size_t end = at + kKeyPrefix.size();
    while (end < text.size() && is_ascii_alnum(text[end]))
      ++end;
    // Counts only the letters and digits directly after the prefix: 8 are replaced along with it,
    // 7 stay.
    if (end - at - kKeyPrefix.size() >= 8) {
      out.append("[redacted-key]");
      i = end;
    } else {
      out.append(kKeyPrefix);
      i = at + kKeyPrefix.size();
    }
  }
  out.append(text.substr(i));
  return out;
}

bool is_blob_key(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(kBlobKeys.begin(), kBlobKeys.end(), lower) != kBlobKeys.end();
}

bool is_base64_blob(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // A cheap early exit; the count below leaves out white space, so 256 bytes of which 4 are line
  // breaks come to 252 and are no blob.
  if (text.size() < kMinBlobBytes) return false;
  std::size_t count = 0;
  for (std::string_view word : text::split_white_space(text)) {
    if (!std::all_of(word.begin(), word.end(), is_base64_char)) return false;
    count += word.size();
  }
  return count >= kMinBlobBytes;
}

std::string redact_text(std::string_view text) {
  return redact_keys(redact_tokens(text));
}

}  // namespace

nlohmann::ordered_json redact_value(const nlohmann::ordered_json& value) {
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& element : value)
      out.push_back(redact_value(element));
    return out;
  }
  if (value.is_object()) {
    auto out = nlohmann::ordered_json::object();
    for (auto member = value.begin(); member != value.end(); ++member) {
      // Both tests must hold. A short "data" string stays and is redacted like other text, and a
      // long base64 string under another name is kept as a member.
      if (is_blob_key(member.key()) && is_base64_blob(member.value())) continue;
      out[member.key()] = redact_value(member.value());
    }
    return out;
  }
  return value;
}

}  // namespace keshd::runtime::pi_rpc::transcript
