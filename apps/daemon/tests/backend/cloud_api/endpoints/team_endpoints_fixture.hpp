#pragma once

// What the team skill, team configuration and workspace endpoint tests
// share: a client of the fake cloud, the API requests it sent one at a time,
// and a check of an error's variant.

#include <gtest/gtest.h>

#include <cstddef>
#include <variant>
#include <vector>

#include "../cloud_fixture.hpp"

namespace keshd::backend::cloud_api::testing {

namespace kinds = error::backend_error;

template <class Kind>
bool is(const BackendError& error) {
  return std::holds_alternative<Kind>(error.value());
}

class EndpointTest : public CloudTest {
 protected:
  CloudApiBackend backend = make_backend();

  // The API requests (refreshes left out) sent since the last call.
  std::vector<RecordedRequest> new_requests() {
    std::vector<RecordedRequest> sent;
    for (auto& request : cloud.requests())
      if (request.target != kRefreshPath) sent.push_back(request);
    std::vector<RecordedRequest> fresh(sent.begin() + static_cast<std::ptrdiff_t>(seen_), sent.end());
    seen_ = sent.size();
    return fresh;
  }

  // The one API request sent since the last call.
  RecordedRequest only_request() {
    std::vector<RecordedRequest> fresh = new_requests();
    EXPECT_EQ(fresh.size(), 1u);
    return fresh.empty() ? RecordedRequest{} : fresh.back();
  }

 private:
  std::size_t seen_ = 0;
};

// A request without a body sends no content type either, and no request of
// these endpoints carries an idempotency key.
inline void expect_no_body(const RecordedRequest& request) {
  EXPECT_EQ(request.body, "") << request.target;
  EXPECT_FALSE(request.header("content-type")) << request.target;
  EXPECT_FALSE(request.header("idempotency-key")) << request.target;
}

inline void expect_json_body(const RecordedRequest& request, std::string_view body) {
  EXPECT_EQ(request.body, body) << request.target;
  EXPECT_EQ(request.header("content-type"), "application/json") << request.target;
  EXPECT_FALSE(request.header("idempotency-key")) << request.target;
}

}  // namespace keshd::backend::cloud_api::testing
