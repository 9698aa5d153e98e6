/*
 * Sorts transport errors into coarse classes and prepares text for URLs and error messages; the
 * functions keep no state.
 */
#include "channels/http_errors.hpp"

namespace keshd::channels {

using quorval::transport::HttpErrorKind;

std::string_view qr_transport_class(const quorval::transport::HttpError& error) {
  switch (error.kind) {
    case HttpErrorKind::Timeout:
      return "timeout";
    case HttpErrorKind::Resolve:
    case HttpErrorKind::Connect:
    case HttpErrorKind::Tls:
      return "connect";
    case HttpErrorKind::BadResponse:
    case HttpErrorKind::BodyTooLarge:
      return "decode";
    default:
      return "transport";
  }
}

bool is_read_failure(const quorval::transport::HttpError& error) {
  // These are the two kinds that qr_transport_class calls "decode"; change both places together.
  return error.kind == HttpErrorKind::BadResponse || error.kind == HttpErrorKind::BodyTooLarge;
}

std::string mask_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), "***");
    // The search goes on behind the mask. With the secret "*" it would otherwise find the new
    // asterisks again and never end.
    at += 3;
  }
  return text;
}

std::string_view without_trailing_slashes(std::string_view url) {
  // A URL of slashes alone becomes empty. The result is a view into the caller's text, which must
  // outlive it.
  while (!url.empty() && url.back() == '/')
    url.remove_suffix(1);
  return url;
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    // Where char is signed, a byte above 0x7F would be negative and give a negative index into
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      // '/' (0x2F) becomes "%2F". A '%' is encoded too, so text that is already encoded is encoded
      // twice: "%2F" becomes "%252F".
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace keshd::channels
