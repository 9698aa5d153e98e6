/*
 * Builds a session's fork origin from its row, copying both ids so that the result does not depend
 * on the row's lifetime.
 */
#include "backend/records/sessions.hpp"

namespace keshd::backend::records {

std::optional<ThreadFork> thread_fork_from(const BackendSessionRow& row) {
  if (!row.parent_session_id || row.parent_session_id->empty()) return std::nullopt;
  if (!row.thread_root_message_id || row.thread_root_message_id->empty()) return std::nullopt;
  return ThreadFork{*row.parent_session_id, *row.thread_root_message_id};
}

}  // namespace keshd::backend::records
