#pragma once

// KeshError: the error that the daemon's core and its start-up share. Every
// alternative has one payload; five of them wrap another error, which is then
// also the underlying cause shown under "Caused by:".

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorval/proto/decode_error.hpp"
#include "quorval/proto/encode_error.hpp"

namespace quorval::transport::publisher {
class PublisherError;
}

namespace keshd {

// A request the MQTT client refused, in the client's own words.
struct MqttRequestError {
  std::string message;
};

namespace kesh_error {

struct Config {
  std::string message;
};
struct Mqtt {
  MqttRequestError error;
};
// Holds the publisher's error through a pointer, so that this header, which
// most of the daemon includes, does without the publisher's (Asio) header.
class Transport {
 public:
  explicit Transport(quorval::transport::publisher::PublisherError error);
  Transport(const Transport& other);
  Transport& operator=(const Transport& other);
  Transport(Transport&& other) noexcept;
  Transport& operator=(Transport&& other) noexcept;
  ~Transport();

  const quorval::transport::publisher::PublisherError& error() const { return *error_; }

 private:
  std::unique_ptr<quorval::transport::publisher::PublisherError> error_;
};
struct ProtoEncode {
  quorval::proto::EncodeError error;
};
struct ProtoDecode {
  quorval::proto::DecodeError error;
};
struct Io {
  std::error_code error;
};
struct Agent {
  std::string message;
};
struct Auth {
  std::string message;
};
struct Ipc {
  std::string message;
};

}  // namespace kesh_error

class KeshError {
 public:
  using Variant = std::variant<kesh_error::Config, kesh_error::Mqtt, kesh_error::Transport,
                               kesh_error::ProtoEncode, kesh_error::ProtoDecode, kesh_error::Io,
                               kesh_error::Agent, kesh_error::Auth, kesh_error::Ipc>;

  // Any alternative is a KeshError.
  template <class Alternative>
  requires std::is_constructible_v<Variant, Alternative&&> KeshError(Alternative&& value)
      : value_(std::forward<Alternative>(value)) {}  // NOLINT: implicit on purpose

  static KeshError config(std::string message) { return kesh_error::Config{std::move(message)}; }
  static KeshError io(std::error_code error) { return kesh_error::Io{error}; }
  static KeshError agent(std::string message) { return kesh_error::Agent{std::move(message)}; }
  static KeshError auth(std::string message) { return kesh_error::Auth{std::move(message)}; }
  static KeshError ipc(std::string message) { return kesh_error::Ipc{std::move(message)}; }

  const Variant& value() const { return value_; }

  // "config error: ...", "io error: ...", ...
  std::string message() const;
  // The alternative's name with its payload: Config("..."), Io(Os { ... }).
  std::string debug_string() const;
  // The wrapped error's text; none for the alternatives that carry a text.
  std::optional<std::string> source() const;

 private:
  Variant value_;
};

// "<description> (os error <number>)": how an operating-system error reads
// wherever the daemon shows one.
std::string os_error_text(const std::error_code& error);

}  // namespace keshd
