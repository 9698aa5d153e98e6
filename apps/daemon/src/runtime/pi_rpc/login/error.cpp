/*
 * Pairs each failure kind of a login with the message its caller sees. Kinds with a fixed text go
 * through of(), while the other two factories build theirs from a login id or a host error.
 */
#include "runtime/pi_rpc/login/error.hpp"

namespace keshd::runtime::pi_rpc::login {

LoginError LoginError::unknown_login(std::string_view login_id) {
  return {LoginErrorKind::UnknownLogin, "unknown pi login: " + std::string(login_id)};
}

LoginError LoginError::of(LoginErrorKind kind) {
  switch (kind) {
    case LoginErrorKind::AlreadyFinished:
      return {kind, "pi login already finished"};
    case LoginErrorKind::NotWaitingForInput:
      return {kind, "pi login is not waiting for input"};
    case LoginErrorKind::PromptSuperseded:
      return {kind, "pi login prompt superseded"};
    case LoginErrorKind::NotStarted:
      return {kind, "pi login has not started yet"};
    // There is no id at hand here; a caller that has one uses unknown_login directly.
    case LoginErrorKind::UnknownLogin:
      return unknown_login("");
    case LoginErrorKind::Host:
      break;
  }
  return {LoginErrorKind::Host, "agent error: pi host error"};
}

LoginError LoginError::host(const KeshError& error) {
  // The host's message is passed on unchanged, without a prefix.
  return {LoginErrorKind::Host, error.message()};
}

}  // namespace keshd::runtime::pi_rpc::login
