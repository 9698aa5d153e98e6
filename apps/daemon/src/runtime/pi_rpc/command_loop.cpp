// Placeholder: only prompts are handled; the other commands are built with
// the command loop.

#include "runtime/pi_rpc/command_loop.hpp"

#include <optional>
#include <utility>

#include "runtime/pi_rpc/prompt_turn.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc {

namespace asio = boost::asio;

asio::awaitable<void> handle_command(std::shared_ptr<Shared> shared, backend::AcpCommand command) {
  if (auto* prompt = std::get_if<backend::Prompt>(&command)) co_await do_prompt(shared, std::move(*prompt));
}

asio::awaitable<void> command_loop(std::shared_ptr<Shared> shared, backend::CommandReceiver receiver) {
  for (;;) {
    std::optional<backend::AcpCommand> command = co_await receiver.receive();
    if (!command) break;
    co_await handle_command(shared, std::move(*command));
  }
}

}  // namespace keshd::runtime::pi_rpc
