#pragma once

// BackendError: the error of every cloud operation of the Backend interface.

#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace keshd::backend::error {

namespace backend_error {

struct Auth {
  std::string message;
};
struct Validation {
  std::string message;
};
struct NotFound {
  std::string message;
};
// Any other failed cloud answer or a transport failure; `code` is the cloud's
// error code when its error body carries one.
struct Provider {
  std::string provider;
  std::optional<std::string> code;
  std::string message;
};
struct Config {
  std::string message;
};
struct Io {
  std::error_code error;
};
// A body that could not be read as the expected record, or a value that
// could not be written as JSON; the JSON layer's own message.
struct Json {
  std::string message;
};

}  // namespace backend_error

class BackendError {
 public:
  using Variant =
      std::variant<backend_error::Auth, backend_error::Validation, backend_error::NotFound,
                   backend_error::Provider, backend_error::Config, backend_error::Io, backend_error::Json>;

  // Every variant is a BackendError.
  template <class Alternative>
  requires std::is_constructible_v<Variant, Alternative&&> BackendError(Alternative&& value)  // NOLINT
      : value_(std::forward<Alternative>(value)) {}

  static BackendError auth(std::string message) { return backend_error::Auth{std::move(message)}; }
  static BackendError validation(std::string message) {
    return backend_error::Validation{std::move(message)};
  }
  static BackendError not_found(std::string message) { return backend_error::NotFound{std::move(message)}; }
  static BackendError provider(std::string provider, std::optional<std::string> code, std::string message) {
    return backend_error::Provider{std::move(provider), std::move(code), std::move(message)};
  }
  static BackendError config(std::string message) { return backend_error::Config{std::move(message)}; }
  static BackendError io(std::error_code error) { return backend_error::Io{error}; }
  static BackendError json(std::string message) { return backend_error::Json{std::move(message)}; }

  const Variant& value() const { return value_; }

  // One line: "auth error: ...", "cloud_api provider error: Some(\"conflict\"): ...".
  std::string message() const;
  // The variant's name with its payload, as warnings show it: Auth("..."),
  // Provider { provider: "cloud_api", code: None, message: "..." }.
  std::string debug_string() const;

 private:
  Variant value_;
};

}  // namespace keshd::backend::error

namespace keshd::backend {
using error::BackendError;
}  // namespace keshd::backend
