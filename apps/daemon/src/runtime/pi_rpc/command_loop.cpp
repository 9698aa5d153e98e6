#include "runtime/pi_rpc/command_loop.hpp"

#include <optional>
#include <utility>

#include "runtime/pi_rpc/permissions.hpp"
#include "runtime/pi_rpc/prompt_turn.hpp"
#include "runtime/pi_rpc/session_commands.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc {

namespace asio = boost::asio;

asio::awaitable<void> handle_command(std::shared_ptr<Shared> shared, backend::AcpCommand command) {
  Shared& state = *shared;
  if (auto* prompt = std::get_if<backend::Prompt>(&command)) {
    co_await do_prompt(shared, std::move(*prompt));
  } else if (auto* permission = std::get_if<backend::ResolvePermission>(&command)) {
    co_await resolve_permission(state, std::move(permission->request_id), std::move(permission->option),
                                permission->allow);
  } else if (auto* question = std::get_if<backend::AnswerQuestion>(&command)) {
    co_await answer_question(state, std::move(question->request_id), std::move(question->answers),
                             std::move(question->answered_by), question->rejected);
  } else if (auto* detach = std::get_if<backend::Detach>(&command)) {
    co_await do_detach(state, std::move(*detach));
  } else if (auto* cancel = std::get_if<backend::Cancel>(&command)) {
    co_await do_cancel(state, std::move(*cancel));
  } else if (auto* model = std::get_if<backend::SetModel>(&command)) {
    co_await do_set_model(state, std::move(*model));
  } else if (auto* policy = std::get_if<backend::SetPermissionPolicy>(&command)) {
    co_await apply_session_permission_policy(state, std::move(*policy));
  }
}

asio::awaitable<void> command_loop(std::shared_ptr<Shared> shared, backend::CommandReceiver receiver) {
  for (;;) {
    std::optional<backend::AcpCommand> command = co_await receiver.receive();
    if (!command) break;
    co_await handle_command(shared, std::move(*command));
  }
}

}  // namespace keshd::runtime::pi_rpc
