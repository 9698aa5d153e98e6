#include "backend/cloud_api/cloud_api_backend.hpp"

#include "backend/cloud_reply.hpp"
#include "backend/records/actor_directory.hpp"
#include "backend/records/marketplace.hpp"
#include "backend/records/session_roster.hpp"
#include "backend/records/sessions.hpp"
#include "backend/records/stored_message.hpp"
#include "backend/records/team.hpp"
#include "quorval/records/json_value.hpp"

// Placeholders until these endpoints are built.

namespace keshd::backend::cloud_api {
namespace {

BackendError not_built(const char* operation) {
  return BackendError::provider("cloud_api", std::nullopt, std::string(operation) + " is not built yet");
}

}  // namespace

Pending<std::optional<std::string>> CloudApiBackend::fetch_session_workspace(std::string_view,
                                                                             std::string_view) {
  co_return std::unexpected(not_built("fetch_session_workspace"));
}

Pending<std::optional<std::string>> CloudApiBackend::fetch_session_model(std::string_view, std::string_view) {
  co_return std::unexpected(not_built("fetch_session_model"));
}

Pending<std::optional<std::string>> CloudApiBackend::fetch_session_cursor(std::string_view,
                                                                          std::string_view) {
  co_return std::unexpected(not_built("fetch_session_cursor"));
}

Pending<std::vector<records::StoredMessage>> CloudApiBackend::messages_after_cursor(
    std::string_view, std::optional<std::string_view>) {
  co_return std::unexpected(not_built("messages_after_cursor"));
}

Pending<void> CloudApiBackend::update_session_cursor(std::string_view, std::string_view, std::string_view) {
  co_return std::unexpected(not_built("update_session_cursor"));
}

Pending<bool> CloudApiBackend::update_session_title(std::string_view, std::string_view) {
  co_return std::unexpected(not_built("update_session_title"));
}

Pending<void> CloudApiBackend::insert_message(std::string_view, std::string_view, std::string_view,
                                              std::string_view, std::string_view, std::string_view,
                                              std::string_view, std::string_view, std::string_view,
                                              std::string_view, std::uint64_t) {
  co_return std::unexpected(not_built("insert_message"));
}

}  // namespace keshd::backend::cloud_api
