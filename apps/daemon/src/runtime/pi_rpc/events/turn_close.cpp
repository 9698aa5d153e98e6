// Placeholder: the turn close is built in the next change.

#include "runtime/pi_rpc/events/turn_close.hpp"

namespace keshd::runtime::pi_rpc::events {

void close_turn(Shared&, std::string_view) {}

}  // namespace keshd::runtime::pi_rpc::events
