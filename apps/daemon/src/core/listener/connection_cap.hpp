#pragma once

// How many connections one listener serves at once. The listener takes a
// slot for every connection it accepts and, when none is free, closes the
// new connection at once: clients that open connections and hold them can
// then neither take the daemon's descriptors nor pin them in the accept
// backlog, and the connections already served go on undisturbed. A slot is
// free again when its holder is destroyed.
//
// The first refusal logs `warning` at `log_target` (fields limit, refused:
// the refusals since the last such warning); later ones at most once per
// report interval, so a client that keeps knocking cannot fill the log.
// Copies share one count; any thread may take and free slots.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/sync/async_lock.hpp"

namespace keshd::core::listener {

// The default cap of a local listener: far above what the desktop program,
// the command line and the agent hosts keep open together, far below the
// daemon's descriptor limit.
inline constexpr std::size_t kDefaultConnectionLimit = 256;

class ConnectionCap {
 public:
  // The slots are the permits of a lock that is never waited for.
  using Slot = sync::AsyncLock::Guard;

  ConnectionCap(std::size_t limit, std::string log_target, std::string warning,
                std::chrono::steady_clock::duration report_interval = std::chrono::minutes(1));

  // A slot when one is free; none (and the warning above) when all are held.
  std::optional<Slot> try_take() const;

 private:
  struct Refusals;

  std::size_t limit_;
  sync::AsyncLock slots_;
  std::shared_ptr<Refusals> refusals_;
};

}  // namespace keshd::core::listener
