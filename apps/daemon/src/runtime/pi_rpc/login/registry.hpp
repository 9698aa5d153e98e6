#pragma once

// The process-wide registry of provider logins, keyed by the login id that
// the login route chooses. A login runs inside an agent host and reports by
// records on the host's output; the host output reader hands them here, and
// the login routes read and answer the login through this registry.
//
// A login's life:
//   begin            the route registers it: running, no events, no prompt
//   attach_client    the backend binds it to the host's client before it
//                    sends "auth_login_start" to that host
//   unregister       the start failed: the login is forgotten
//   handle_host_event  "auth_event" appends an event, "auth_prompt" sets the
//                    question it waits on (replacing an older one),
//                    "auth_prompt_cancel" clears that question when it names
//                    it, "auth_login_end" ends it (succeeded only when
//                    "success" is the boolean true)
//   fail_on_host_exit  the host's output ended: its running logins fail
//   poll             the route reads it from a cursor; counts as activity
//   respond, cancel  the routes answer its question or ask the host to
//                    cancel it
// A finished login answers polls until a later begin prunes it (120 s after
// it finished); a login still running with no activity for 3600 s is pruned
// the same way.
//
// Only the host a login is bound to speaks for it: a login record from any
// other host's output (or before the login is bound) is consumed without
// effect, like a record naming no known login.
//
// Thread-safe: one mutex, held by every operation for its own short work and
// never across a wait (respond and cancel release it before they write to
// the host).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/pi_rpc/client.hpp"
#include "runtime/pi_rpc/login/error.hpp"

namespace keshd::runtime::pi_rpc::login {

struct LoginSnapshot;  // runtime/pi_rpc/login/records.hpp

// The error of every running login whose host's output ended.
inline constexpr std::string_view kHostExitedDuringLogin = "pi host exited during login";

class LoginRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A finished login is pruned this long after it finished.
  static constexpr std::chrono::seconds kFinishedKeep{120};
  // A running login is pruned after this long without activity.
  static constexpr std::chrono::seconds kIdleKeep{3600};
  // A running login with activity this recent holds off a new login of its
  // provider.
  static constexpr std::chrono::seconds kActiveWindow{10};

  // `clock` is the monotonic clock; empty means std::chrono::steady_clock.
  explicit LoginRegistry(Clock clock = {});
  ~LoginRegistry();
  LoginRegistry(const LoginRegistry&) = delete;
  LoginRegistry& operator=(const LoginRegistry&) = delete;

  // Prunes old logins, then registers a new running login under `login_id`
  // and answers nothing; or, when a running login of exactly this provider
  // had activity less than 10 s ago, registers nothing and answers that
  // login's id (the caller answers that a login is already in progress).
  std::optional<std::string> begin(const std::string& login_id, const std::string& provider_id);

  // Binds the login to its host's client, replacing an earlier one; ignored
  // for an unknown id.
  void attach_client(const std::string& login_id, std::shared_ptr<PiClient> client);

  // Forgets the login; ignored for an unknown id.
  void unregister(const std::string& login_id);

  // The login's events from position min(cursor, count) on, with the count as
  // the next cursor; nothing for an unknown id.
  std::optional<LoginSnapshot> poll(const std::string& login_id, std::uint64_t cursor);

  // Takes one record of `sender`'s output. True when `type` is one of the
  // four login records ("auth_event", "auth_prompt", "auth_prompt_cancel",
  // "auth_login_end"), whatever the record holds: the reader then routes it
  // no further. False for every other type.
  bool handle_host_event(std::string_view type, const Json& record, const std::shared_ptr<PiClient>& sender);

  // Fails every running login bound to exactly this client: `message` as its
  // error, its question cleared, finished now (its last activity is kept).
  void fail_on_host_exit(const std::shared_ptr<PiClient>& client, std::string_view message);

  // Answers the question the login waits on: writes "auth_prompt_response"
  // with `cancelled` true, or else with `value` ("" when none), to the
  // login's host, without waiting for anything. Refused, in this order, for
  // an unknown login, a finished one, one that waits on no question, one
  // that waits on another question; the question is then closed (and stays
  // closed whatever follows), and a login not yet bound to a host is
  // refused. A failed write is the Host kind.
  boost::asio::awaitable<std::expected<void, LoginError>> respond(std::string login_id, std::string prompt_id,
                                                                  std::optional<std::string> value,
                                                                  bool cancelled);

  // Asks the login's host to cancel it ("auth_login_cancel") and returns the
  // host's whole answer. Refused for an unknown login and one not yet bound
  // to a host; a failed request is the Host kind. The login itself does not
  // change here: it ends when its host reports the end.
  boost::asio::awaitable<std::expected<Json, LoginError>> cancel(std::string login_id);

  // Logins held, pruned ones gone.
  std::size_t size() const;

 private:
  struct State;

  std::expected<std::shared_ptr<PiClient>, LoginError> close_prompt(const std::string& login_id,
                                                                    const std::string& prompt_id);
  std::expected<std::shared_ptr<PiClient>, LoginError> bound_client(const std::string& login_id) const;

  std::unique_ptr<State> state_;
};

// The one registry of the process, created on first use and never destroyed
// (the host clients it holds must not outlive their executor at exit).
LoginRegistry& registry();

}  // namespace keshd::runtime::pi_rpc::login
