/*
 * Clears what belongs to one turn and builds the held provider error, which stays here until
 * taken, discarded or reset.
 */
#include "runtime/pi_rpc/translate_state.hpp"

#include "runtime/pi_rpc/translate/builders.hpp"

namespace keshd::runtime::pi_rpc {

void TranslateState::reset_turn() {
  blocks.clear();
  turn_error.reset();
}

void TranslateState::stash_turn_error(std::string detail) {
  turn_error = translate::error_event(translate::kModelProviderError, std::move(detail));
}

}  // namespace keshd::runtime::pi_rpc
