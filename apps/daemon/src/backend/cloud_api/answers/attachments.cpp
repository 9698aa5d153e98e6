/*
 * Decodes an upload answer, handing a reader failure back as a BackendError value.
 */
#include "backend/cloud_api/answers/attachments.hpp"

#include "quorval/records/json.hpp"

namespace keshd::backend::cloud_api::upload_attachment_bytes {

std::expected<std::string, BackendError> read_attachment_url(std::string_view body) {
  auto answer = quorval::records::from_json<Resp>(body);
  if (!answer) {
    return std::unexpected(BackendError::provider(
        "cloud_api", std::nullopt, "error decoding response body: " + answer.error().to_string()));
  }
  // The text is returned as read, with no check here of its form.
  return std::move(answer->url);
}

}  // namespace keshd::backend::cloud_api::upload_attachment_bytes
