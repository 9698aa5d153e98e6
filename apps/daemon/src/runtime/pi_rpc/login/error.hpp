#pragma once

// The refusals of answering and cancelling a login, each with the text the
// login routes show the user:
//
//   kind                 text
//   UnknownLogin         unknown pi login: {login id}
//   AlreadyFinished      pi login already finished
//   NotWaitingForInput   pi login is not waiting for input
//   PromptSuperseded     pi login prompt superseded
//   NotStarted           pi login has not started yet
//   Host                 the host client's error as it displays
//                        ("agent error: pi stdin write: ...")

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace keshd::runtime::pi_rpc::login {

enum class LoginErrorKind {
  UnknownLogin,
  AlreadyFinished,
  NotWaitingForInput,
  PromptSuperseded,
  NotStarted,
  Host,
};

struct LoginError {
  LoginErrorKind kind;
  std::string message;  // the text above

  static LoginError unknown_login(std::string_view login_id);
  static LoginError of(LoginErrorKind kind);  // the kinds with a fixed text
  static LoginError host(const KeshError& error);

  bool operator==(const LoginError&) const = default;
};

}  // namespace keshd::runtime::pi_rpc::login
