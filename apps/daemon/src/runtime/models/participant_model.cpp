/*
 * Writes a participant's model to the backend as a detached task: spawn_persist_participant_model
 * moves its arguments into the coroutine and returns, and the outcome reaches nobody but the log.
 */
#include "runtime/models/participant_model.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "backend/backend.hpp"
#include "core/log.hpp"

namespace keshd::runtime::models {
namespace {

namespace asio = boost::asio;

// Files these lines under the manager's log target, not under this namespace's name.
constexpr std::string_view kLogTarget = "keshd::runtime::manager";

}  // namespace

// The strings and the backend pointer are taken by value so that they live in the coroutine frame;
// references could dangle once the spawning caller has returned.
asio::awaitable<void> persist_participant_model(std::shared_ptr<keshd::backend::Backend> backend,
                                                std::string session_id, std::string actor_id,
                                                std::string model) {
  auto updated = co_await backend->update_participant_model(session_id, actor_id, model);
  if (!updated)
    log::warn(kLogTarget, "update_participant_model failed",
              {{"e", updated.error().message()}, {"session_id", session_id}});
}

void spawn_persist_participant_model(const asio::any_io_executor& executor,
                                     std::shared_ptr<keshd::backend::Backend> backend, std::string session_id,
                                     std::string actor_id, std::string model) {
  asio::co_spawn(executor,
                 persist_participant_model(std::move(backend), std::move(session_id), std::move(actor_id),
                                           std::move(model)),
                 [](const std::exception_ptr& failure) {
                   // The update reports its own failure; an escaping exception is a bug.
                   if (failure) log::error(kLogTarget, "participant model update task failed");
                 });
}

}  // namespace keshd::runtime::models
