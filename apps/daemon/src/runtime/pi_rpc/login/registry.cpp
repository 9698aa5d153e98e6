/*
 * Creates, binds, reads and drops logins in one map, with one mutex held for the whole of each
 * operation on it. No timer runs here: old logins leave only when begin sweeps the map, so poll
 * and size can still see one that is past its keep time. begin has to come before attach_client,
 * which never creates an entry.
 */
#include "runtime/pi_rpc/login/registry.hpp"

#include <algorithm>
#include <utility>

#include "runtime/pi_rpc/login/registry_state.hpp"

namespace keshd::runtime::pi_rpc::login {
namespace {

// Drops finished logins kept long enough and running ones left idle.
void prune(std::map<std::string, Login, std::less<>>& logins, MonotonicTime now) {
  // finished_at picks the rule, so polls, which move only touched_at, cannot prolong a finished
  // login: one that finished at 100 s goes at the first begin from 220 s on.
  std::erase_if(logins, [now](const auto& entry) {
    const Login& login = entry.second;
    if (login.finished_at) return now - *login.finished_at >= LoginRegistry::kFinishedKeep;
    return now - login.touched_at >= LoginRegistry::kIdleKeep;
  });
}

}  // namespace

LoginRegistry::LoginRegistry(Clock clock)
    : state_(std::make_unique<State>(clock ? std::move(clock)
                                           : Clock([] { return std::chrono::steady_clock::now(); }))) {}

LoginRegistry::~LoginRegistry() = default;

std::optional<std::string> LoginRegistry::begin(const std::string& login_id, const std::string& provider_id) {
  const std::lock_guard lock(state_->mutex);
  const MonotonicTime now = state_->clock();
  prune(state_->logins, now);
  // The search and the insert share one lock, so concurrent begins cannot both miss each other's
  // login. A running login idle for 10 s or more is passed over and stays in the map beside the
  // new one.
  for (const auto& [id, login] : state_->logins) {
    if (login.provider_id == provider_id && login.status == LoginStatus::Running &&
        now - login.touched_at < kActiveWindow)
      return id;
  }
  // A reused id replaces the old login whole, including its events and its client.
  state_->logins.insert_or_assign(login_id, Login{.provider_id = provider_id, .touched_at = now});
  return std::nullopt;
}

void LoginRegistry::attach_client(const std::string& login_id, std::shared_ptr<PiClient> client) {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->logins.find(login_id);
  if (found != state_->logins.end()) found->second.client = std::move(client);
}

void LoginRegistry::unregister(const std::string& login_id) {
  const std::lock_guard lock(state_->mutex);
  state_->logins.erase(login_id);
}

std::optional<LoginSnapshot> LoginRegistry::poll(const std::string& login_id, std::uint64_t cursor) {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->logins.find(login_id);
  if (found == state_->logins.end()) return std::nullopt;
  Login& login = found->second;
  login.touched_at = state_->clock();
  const std::uint64_t count = login.events.size();
  // The clamp keeps the start iterator inside the vector: with 3 events, cursor 1 copies the last
  // two, while cursor 9 copies none and answers 3.
  const auto from = static_cast<std::ptrdiff_t>(std::min(cursor, count));
  return LoginSnapshot{
      .provider_id = login.provider_id,
      .status = login.status,
      .events = std::vector<JsonValue>(login.events.begin() + from, login.events.end()),
      .cursor = count,
      .prompt = login.prompt,
      .error = login.error,
      .refresh_error = login.refresh_error,
  };
}

std::size_t LoginRegistry::size() const {
  const std::lock_guard lock(state_->mutex);
  return state_->logins.size();
}

LoginRegistry& registry() {
  static LoginRegistry& instance = *std::make_unique<LoginRegistry>().release();
  return instance;
}

}  // namespace keshd::runtime::pi_rpc::login
