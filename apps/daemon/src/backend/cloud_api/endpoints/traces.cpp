// Turn-trace uploads: the cloud hands out a presigned storage URL, the trace
// goes there with a bare PUT, and the cloud is told how that went.

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "backend/cloud_api/answers/traces.hpp"
#include "backend/cloud_api/cloud_api_backend.hpp"
#include "backend/cloud_api/path.hpp"
#include "backend/cloud_api/shared_state.hpp"
#include "quorval/records/json.hpp"

namespace keshd::backend::cloud_api {
namespace {

namespace transport = quorval::transport;

std::string trace_path(const TurnTraceUpload& upload, std::string_view step) {
  return "/v1/sessions/" + percent_encode(upload.session_id) + "/turns/" + percent_encode(upload.turn_id) +
         "/trace/" + std::string(step);
}

BackendError trace_error(std::string text) {
  return BackendError::provider(std::string(kProvider), std::nullopt, "turn trace " + text);
}

// The client never follows redirects, so the answer came from this URL.
std::string host_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || parsed->encoded_host().empty()) return "<unknown host>";
  return std::string(parsed->encoded_host());
}

// The presigned URL's query is its signature: a failure text keeps only
// what names the place.
std::string without_query(std::string url) {
  if (const auto query = url.find_first_of("?#"); query != std::string::npos) url.resize(query);
  return url;
}

}  // namespace

Pending<std::string> CloudApiBackend::prepare_turn_trace_upload(const TurnTraceUpload& upload) {
  const prepare_turn_trace_upload::Body body{.team_id = shared_->config.team_id,
                                             .message_id = std::string(upload.message_id),
                                             .size = upload.size,
                                             .sha256 = std::string(upload.sha256)};
  auto answer =
      co_await post<prepare_turn_trace_upload::Resp>(trace_path(upload, "prepare"), body, std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->presigned_put);
}

Pending<void> CloudApiBackend::put_turn_trace_blob(std::string_view url, std::string content) {
  // Outside the pipeline: the URL carries its own authorisation, and none of
  // the client's credentials may reach the storage host.
  transport::HttpRequest request{.method = "PUT", .url = std::string(url), .headers = {}, .body = {}};
  request.headers.push_back({"content-length", std::to_string(content.size())});
  request.body = std::move(content);

  auto response = co_await shared_->client.send(std::move(request));
  if (!response) {
    transport::HttpError failure = std::move(response.error());
    failure.url = without_query(std::move(failure.url));
    co_return std::unexpected(trace_error(failure.display()));
  }
  if (response->status >= 200 && response->status <= 299) co_return std::expected<void, BackendError>{};
  co_return std::unexpected(trace_error("PUT blob failed (" + host_of(url) + "): HTTP " +
                                        status_text(static_cast<std::uint16_t>(response->status))));
}

Pending<void> CloudApiBackend::complete_turn_trace_upload(const TurnTraceUpload& upload,
                                                          TurnTraceStatus status) {
  const complete_turn_trace_upload::Body body{.team_id = shared_->config.team_id,
                                              .message_id = std::string(upload.message_id),
                                              .size = upload.size,
                                              .sha256 = std::string(upload.sha256),
                                              .status = std::string(backend::status_text(status))};
  auto answer = co_await send(Method::Post, trace_path(upload, "complete"), quorval::records::to_json(body),
                              std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The cloud has recorded the outcome once it answers 2xx; an answer with
  // no body (204 among them) is that, not an unreadable one.
  if (answer->body.empty()) co_return std::expected<void, BackendError>{};
  co_return complete_turn_trace_upload::read_ignored_answer(answer->body);
}

}  // namespace keshd::backend::cloud_api
