/*
 * Renders a backend error as text in two forms, a readable line and a debug form that names the
 * variant. Each form is a function object with one overload per alternative, and std::visit picks
 * the overload for the alternative held. An alternative added to the variant does not compile
 * until both objects handle it.
 */
#include "backend/error.hpp"
#include "quorval/types/text.hpp"

#include "core/error.hpp"  // the daemon-wide error helpers, not backend/error.hpp

namespace keshd::backend::error {
namespace {

std::string quoted(const std::string& text) {
  return quorval::types::text::debug_quoted(text);
}

// None, or Some("code").
std::string code_debug(const std::optional<std::string>& code) {
  // The quotes keep a present code apart from an absent one: the code None gives Some("None"), no
  // code gives None.
  return code ? "Some(" + quoted(*code) + ")" : "None";
}

struct Display {
  std::string operator()(const backend_error::Auth& e) const { return "auth error: " + e.message; }
  std::string operator()(const backend_error::Validation& e) const {
    return "validation error: " + e.message;
  }
  std::string operator()(const backend_error::NotFound& e) const { return "not found: " + e.message; }
  std::string operator()(const backend_error::Provider& e) const {
    // The code keeps its debug form even in the readable line: provider cloud_api, no code and
    // message timeout give "cloud_api provider error: None: timeout".
    return e.provider + " provider error: " + code_debug(e.code) + ": " + e.message;
  }
  std::string operator()(const backend_error::Config& e) const { return "config error: " + e.message; }
  std::string operator()(const backend_error::Io& e) const { return "io error: " + os_error_text(e.error); }
  std::string operator()(const backend_error::Json& e) const { return "json error: " + e.message; }
};

struct Debug {
  std::string operator()(const backend_error::Auth& e) const { return "Auth(" + quoted(e.message) + ")"; }
  std::string operator()(const backend_error::Validation& e) const {
    return "Validation(" + quoted(e.message) + ")";
  }
  std::string operator()(const backend_error::NotFound& e) const {
    return "NotFound(" + quoted(e.message) + ")";
  }
  std::string operator()(const backend_error::Provider& e) const {
    return "Provider { provider: " + quoted(e.provider) + ", code: " + code_debug(e.code) +
           ", message: " + quoted(e.message) + " }";
  }
  std::string operator()(const backend_error::Config& e) const { return "Config(" + quoted(e.message) + ")"; }
  std::string operator()(const backend_error::Io& e) const {
    // Prints the raw number and the error code's own message, not the os_error_text used by the
    // readable form. The category is left out, so equal numbers from different categories differ
    // only by message.
    return "Io(Os { code: " + std::to_string(e.error.value()) + ", message: " + quoted(e.error.message()) +
           " })";
  }
  std::string operator()(const backend_error::Json& e) const { return "Json(" + quoted(e.message) + ")"; }
};

}  // namespace

std::string BackendError::message() const {
  return std::visit(Display{}, value_);
}

std::string BackendError::debug_string() const {
  return std::visit(Debug{}, value_);
}

}  // namespace keshd::backend::error
