/*
 * Encodes values for use in a request target and finds dot segments in a finished one.
 * percent_encode works byte by byte and keeps no state. dot_segment_refusal asks has_path_segment
 * about ".." and ".", and that compares each segment in the form decoded_segment gives it, so an
 * escaped dot counts as a dot.
 */
#include "backend/cloud_api/path.hpp"

namespace keshd::backend::cloud_api {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment with its %XX escapes decoded; a malformed escape stays.
std::string decoded_segment(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Both digits must lie inside the segment: "%2E" gives 2 * 16 + 14 = 46, the dot, while a
    // trailing "%2" is copied as it stands.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      const int high = hex_digit(segment[i + 1]);
      const int low = hex_digit(segment[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += segment[i];
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view value) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // The unsigned value keeps the shift within kHex: byte 0xC3 gives indexes 12 and 3, so "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

bool has_path_segment(std::string_view target, std::string_view segment) {
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  std::size_t start = 0;
  // The bound is inclusive so that the empty segment after a trailing slash is compared too.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (decoded_segment(path.substr(start, end - start)) == segment) return true;
    start = end + 1;
  }
  return false;
}

std::optional<BackendError> dot_segment_refusal(std::string_view target) {
  for (std::string_view dots : {"..", "."})
    if (has_path_segment(target, dots))
      return BackendError::validation("cloud request path refused: it holds a \"" + std::string(dots) +
                                      "\" segment");
  return std::nullopt;
}

}  // namespace keshd::backend::cloud_api
