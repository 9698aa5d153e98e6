/*
 * Separates provider-login traffic from session traffic and spreads credential changes between
 * hosts. Login records and host exits are passed to the login registry together with the client
 * they came from. A refresh is built once, its recipients are gathered from the live hosts, and a
 * detached task then sends it, so the caller does not wait for answers.
 */
#include "runtime/pi_rpc/events/login_records.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "runtime/pi_rpc/login/registry.hpp"
#include "runtime/pi_rpc/shared.hpp"
#include "runtime/pi_rpc/translate/json_text.hpp"

namespace keshd::runtime::pi_rpc::events {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc::events";

// Owns its list of clients, which keeps them alive until the last send even if their hosts leave
// the pool. Each answer is awaited before the next send, so a slow host delays those after it.
asio::awaitable<void> send_refresh(std::vector<std::shared_ptr<PiClient>> clients, Json command) {
  for (const std::shared_ptr<PiClient>& client : clients) {
    // Copied because the request consumes its argument and the command is needed again for the
    // next client.
    Json sent = command;
    auto answer = co_await client->request(std::move(sent));
    if (!answer)
      log::warn(kLogTarget, "pi auth_refresh fan-out failed for one child",
                 {{"error", answer.error().message()}});
  }
}

}  // namespace

bool is_login_record_type(std::string_view type) {
  return type == "auth_event" || type == "auth_prompt" || type == "auth_prompt_cancel" ||
         type == "auth_login_end";
}

// The provider login registry takes these records (only from the host its
// login is bound to); they never reach the session routing.
bool on_login_record(Shared&, std::string_view type, const Json& record, const std::shared_ptr<PiClient>& client) {
  // False tells the caller that the record is not a login record and still needs handling.
  if (!is_login_record_type(type)) return false;
  login::registry().handle_host_event(type, record, client);
  return true;
}

void on_login_host_exit(Shared&, const std::shared_ptr<PiClient>& client, std::string_view message) {
  login::registry().fail_on_host_exit(client, message);
}

void broadcast_auth_refresh(const std::shared_ptr<Shared>& shared, const std::shared_ptr<PiClient>& origin,
                            const std::optional<Json>& payload) {
  Json command = Json::object();
  command["type"] = "auth_refresh";
  if (payload) {
    const Json* provider = translate::find_member(*payload, "providerId");
    // Without a string id the command goes out with its type alone.
    if (provider && provider->is_string()) command["providerId"] = *provider;
  }
  std::vector<std::shared_ptr<PiClient>> clients;
  for (const auto& host : shared->pool.live_hosts()) {
    // Hosts without a client are skipped. A null `origin` excludes nobody, so all hosts with a
    // client are told.
    if (host->client() && host->client() != origin) clients.push_back(host->client());
  }
  if (clients.empty()) return;
  // The handler receives an exception that escapes the task and logs it; failed requests are
  // handled inside the task and do not end it.
  asio::co_spawn(shared->executor, send_refresh(std::move(clients), std::move(command)),
                 [](std::exception_ptr error) {
                   if (error) log::warn(kLogTarget, "pi auth_refresh fan-out task failed");
                 });
}

}  // namespace keshd::runtime::pi_rpc::events
