#pragma once

// What the session, message and participant endpoint tests share: the
// loopback cloud, the requests it got besides token refreshes, and the
// variant a failed operation ended with.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "backend/cloud_api/cloud_fixture.hpp"
#include "backend/error.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::backend::cloud_api::testing {

using keshd::testing::run_awaitable;

using error::backend_error::Json;
using error::backend_error::NotFound;
using error::backend_error::Provider;

// The error variant V of a failed result; null on success or another
// variant.
template <class V, class R>
const V* failed_with(const std::expected<R, BackendError>& result) {
  return result ? nullptr : std::get_if<V>(&result.error().value());
}

inline std::vector<std::string> header_names(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers)
    names.push_back(name);
  return names;
}

// The header names of each kind of request the pipeline sends.
inline const std::vector<std::string> kGetHeaders = {"authorization", "x-request-id", "Host"};
inline const std::vector<std::string> kBodyHeaders = {"authorization", "x-request-id", "content-type", "Host",
                                                      "Content-Length"};
inline const std::vector<std::string> kIdempotentBodyHeaders = {
    "authorization", "x-request-id", "content-type", "idempotency-key", "Host", "Content-Length"};

class SessionEndpointTest : public CloudTest {
 protected:
  CloudApiBackend backend = make_backend();

  // Every request except token refreshes, oldest first.
  std::vector<RecordedRequest> api_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& request : cloud.requests())
      if (request.target != kRefreshPath) out.push_back(request);
    return out;
  }

  // The one API request so far; fails the test when there is not exactly one.
  RecordedRequest only_request() const {
    const auto requests = api_requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  void answer(int status, std::string body) { script.enqueue_api(json(status, std::move(body))); }
  void answer_empty(int status) { script.enqueue_api({.status = status}); }
};

}  // namespace keshd::backend::cloud_api::testing
