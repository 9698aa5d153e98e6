#pragma once

// Remembering a runtime's model on the team cloud's participant record. One
// attempt per model change: a failure is logged and not retried, because the
// next change tries again. The update runs on its own, detached from the
// caller, and takes no lock of the runtime manager.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace keshd::backend {
class Backend;  // backend/backend.hpp
}

namespace keshd::runtime::models {

// Asks the cloud once to set the participant's model; a failure is the
// warning "update_participant_model failed" (e, session_id).
boost::asio::awaitable<void> persist_participant_model(std::shared_ptr<keshd::backend::Backend> backend,
                                                       std::string session_id, std::string actor_id,
                                                       std::string model);

// Starts persist_participant_model on `executor` and returns at once.
void spawn_persist_participant_model(const boost::asio::any_io_executor& executor,
                                     std::shared_ptr<keshd::backend::Backend> backend, std::string session_id,
                                     std::string actor_id, std::string model);

}  // namespace keshd::runtime::models
