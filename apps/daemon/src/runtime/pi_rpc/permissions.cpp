// Placeholder: only the busy check of a single-session host is here; the
// dialog answers are built with the command loop.

#include "runtime/pi_rpc/permissions.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/log.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc";

// The member `key` of the answer's "data" object, or null.
const Json* data_member(const Json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return nullptr;
  const auto member = data->find(key);
  return member == data->end() ? nullptr : &*member;
}

}  // namespace

bool pi_is_busy(const std::expected<Json, KeshError>& state) {
  if (!state) {
    log::warn(kLogTarget, "pi get_state failed; treating the child as busy",
              {{"error", state.error().message()}});
    return true;
  }
  const Json* streaming = data_member(*state, "isStreaming");
  if (streaming == nullptr || !streaming->is_boolean() || streaming->get<bool>()) return true;
  const Json* compacting = data_member(*state, "isCompacting");
  return compacting != nullptr && compacting->is_boolean() && compacting->get<bool>();
}

asio::awaitable<std::expected<void, KeshError>> guard_switch(process::PiProcess& process,
                                                             std::string target_session) {
  Json command = Json::object();
  command["type"] = "get_state";
  const std::expected<Json, KeshError> state = co_await process.client()->request(std::move(command));
  if (!pi_is_busy(state)) co_return std::expected<void, KeshError>{};

  std::string holding;
  {
    std::lock_guard lock(process.current_session_mutex);
    holding = process.current_session.value_or("");
  }
  log::warn(kLogTarget, "pi switch refused: child is mid-turn",
            {{"target_session", target_session}, {"holding_session", holding}});
  co_return std::unexpected(KeshError::agent(
      fmt::format("pi is mid-turn on another session ({}); retry when it settles", holding)));
}

}  // namespace keshd::runtime::pi_rpc
