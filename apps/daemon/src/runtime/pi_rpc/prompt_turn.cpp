// Placeholder: the prompt turn is built in a later change.

#include "runtime/pi_rpc/prompt_turn.hpp"

#include "core/log.hpp"

namespace keshd::runtime::pi_rpc {

boost::asio::awaitable<void> do_prompt(std::shared_ptr<Shared>, backend::Prompt command) {
  log::warn("keshd::runtime::pi_rpc", "pi prompt is not built yet",
            {{"acp_session_id", command.acp_session_id}});
  co_return;
}

}  // namespace keshd::runtime::pi_rpc
