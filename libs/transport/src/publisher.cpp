#include "quorval/transport/publisher.hpp"

namespace quorval::transport::publisher {
namespace {

// A Rust-like debug rendering of a text: quoted, with quotes and backslashes escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

PublisherError PublisherError::mqtt(std::string client_error) {
  return {Kind::Mqtt, std::move(client_error)};
}

PublisherError PublisherError::unavailable(std::string reason) {
  return {Kind::Unavailable, std::move(reason)};
}

std::string PublisherError::message() const {
  return (kind_ == Kind::Mqtt ? "mqtt client error: " : "transport unavailable: ") + detail_;
}

std::string PublisherError::debug_string() const {
  return (kind_ == Kind::Mqtt ? "Mqtt(" : "Unavailable(") + quoted(detail_) + ")";
}

std::optional<std::string> PublisherError::source() const {
  if (kind_ == Kind::Mqtt) return detail_;
  return std::nullopt;
}

}  // namespace quorval::transport::publisher
