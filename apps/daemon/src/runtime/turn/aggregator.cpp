/*
 * Gives a turn its random id from a UUID generator kept per thread, leaving an open turn
 * unchanged.
 */
#include "runtime/turn/aggregator.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace keshd::runtime::turn {

void TurnAggregator::ensure_turn_started() {
  if (open_turn_) return;
  thread_local boost::uuids::random_generator generate;
  open_turn_ = OpenTurn{boost::uuids::to_string(generate())};
}

}  // namespace keshd::runtime::turn
