/*
 * Renders a KeshError as text in three ways: a prefixed message, a debug form and the wrapped
 * cause alone. Each of those KeshError methods passes the variant to std::visit with a stateless
 * visitor (Message, Debug or Source), so the alternative held selects the overload. Message and
 * Source share os_error_text for I/O errors, while Debug goes through io_debug. The copy, move and
 * destroy members of Transport are defined here too, where PublisherError is a complete type.
 */
#include "core/error.hpp"
#include "quorval/types/text.hpp"

#include "quorval/transport/publisher.hpp"

namespace keshd {
namespace {

std::string quoted(const std::string& text) {
  return quorval::types::text::debug_quoted(text);
}

std::string io_debug(const std::error_code& error) {
  return "Os { code: " + std::to_string(error.value()) + ", message: " + quoted(error.message()) + " }";
}

// Entries are joined in the order path() yields them, and an empty path prints as "stack: []".
std::string decode_debug(const quorval::proto::DecodeError& error) {
  std::string stack;
  for (const auto& entry : error.path()) {
    if (!stack.empty()) stack += ", ";
    stack += "(" + quoted(entry.message) + ", " + quoted(entry.field) + ")";
  }
  return "DecodeError { description: " + quoted(error.description()) + ", stack: [" + stack + "] }";
}

// There is no catch-all overload, so an alternative added to KeshError::Variant does not compile
// until it gets a text here; the same holds for Debug.
struct Message {
  std::string operator()(const kesh_error::Config& e) const { return "config error: " + e.message; }
  std::string operator()(const kesh_error::Mqtt& e) const { return "mqtt error: " + e.error.message; }
  std::string operator()(const kesh_error::Transport& e) const {
    return "transport error: " + e.error().message();
  }
  std::string operator()(const kesh_error::ProtoEncode& e) const {
    return "proto encode error: " + e.error.to_string();
  }
  std::string operator()(const kesh_error::ProtoDecode& e) const {
    return "proto decode error: " + e.error.to_string();
  }
  std::string operator()(const kesh_error::Io& e) const { return "io error: " + os_error_text(e.error); }
  std::string operator()(const kesh_error::Agent& e) const { return "agent error: " + e.message; }
  std::string operator()(const kesh_error::Auth& e) const { return "auth error: " + e.message; }
  std::string operator()(const kesh_error::Ipc& e) const { return "ipc error: " + e.message; }
};

struct Debug {
  std::string operator()(const kesh_error::Config& e) const { return "Config(" + quoted(e.message) + ")"; }
  std::string operator()(const kesh_error::Mqtt& e) const { return "Mqtt(" + quoted(e.error.message) + ")"; }
  std::string operator()(const kesh_error::Transport& e) const {
    return "Transport(" + e.error().debug_string() + ")";
  }
  std::string operator()(const kesh_error::ProtoEncode& e) const {
    return "ProtoEncode(EncodeError { required: " + std::to_string(e.error.required) +
           ", remaining: " + std::to_string(e.error.remaining) + " })";
  }
  std::string operator()(const kesh_error::ProtoDecode& e) const {
    return "ProtoDecode(" + decode_debug(e.error) + ")";
  }
  std::string operator()(const kesh_error::Io& e) const { return "Io(" + io_debug(e.error) + ")"; }
  std::string operator()(const kesh_error::Agent& e) const { return "Agent(" + quoted(e.message) + ")"; }
  std::string operator()(const kesh_error::Auth& e) const { return "Auth(" + quoted(e.message) + ")"; }
  std::string operator()(const kesh_error::Ipc& e) const { return "Ipc(" + quoted(e.message) + ")"; }
};

struct Source {
  std::optional<std::string> operator()(const kesh_error::Mqtt& e) const { return e.error.message; }
  std::optional<std::string> operator()(const kesh_error::Transport& e) const { return e.error().message(); }
  std::optional<std::string> operator()(const kesh_error::ProtoEncode& e) const {
    return e.error.to_string();
  }
  std::optional<std::string> operator()(const kesh_error::ProtoDecode& e) const {
    return e.error.to_string();
  }
  std::optional<std::string> operator()(const kesh_error::Io& e) const { return os_error_text(e.error); }
  // The alternatives that carry a composed text wrap nothing.
  template <class Text>
  std::optional<std::string> operator()(const Text&) const {
    // Config, Agent, Auth and Ipc end up here, since the exact non-template overloads win for the
    // other five. A new alternative that wraps an error also lands here, without a compile error,
    // unless it gets its own overload.
    return std::nullopt;
  }
};

}  // namespace

namespace kesh_error {

Transport::Transport(quorval::transport::publisher::PublisherError error)
    : error_(std::make_unique<quorval::transport::publisher::PublisherError>(std::move(error))) {}
// Copies the error itself, as a unique_ptr cannot be shared. The source must still hold one: a
// moved-from Transport has a null pointer and may only be assigned to or destroyed.
Transport::Transport(const Transport& other)
    : error_(std::make_unique<quorval::transport::publisher::PublisherError>(*other.error_)) {}
Transport& Transport::operator=(const Transport& other) {
  // The new copy is complete before the old error is released, so a throwing copy leaves this
  // object unchanged.
  if (this != &other) error_ = std::make_unique<quorval::transport::publisher::PublisherError>(*other.error_);
  return *this;
}
Transport::Transport(Transport&& other) noexcept = default;
Transport& Transport::operator=(Transport&& other) noexcept = default;
// Defaulted here and not in the header, because deleting through the unique_ptr needs the full
// PublisherError, which the header only forward-declares.
Transport::~Transport() = default;

}  // namespace kesh_error

std::string KeshError::message() const {
  return std::visit(Message{}, value_);
}

std::string KeshError::debug_string() const {
  return std::visit(Debug{}, value_);
}

std::optional<std::string> KeshError::source() const {
  return std::visit(Source{}, value_);
}

std::string os_error_text(const std::error_code& error) {
  // Only these two categories carry operating-system numbers; on Linux, ENOENT reads "No such file
  // or directory (os error 2)". Errors of other categories show their message alone.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
  }
  return error.message();
}

}  // namespace keshd
