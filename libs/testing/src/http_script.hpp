#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "quorval/testing/fake_http_server.hpp"

namespace quorval::testing {

// What the fake HTTP server has seen and what it answers next. The server's
// thread calls answer(); the test's thread scripts and inspects.
class HttpScript {
 public:
  void enqueue(CannedResponse response);
  void set_fallback(CannedResponse response);
  void set_handler(FakeHttpServer::Handler handler);

  // Records the request and picks its answer: queued, else handler, else fallback.
  CannedResponse answer(RecordedRequest request);

  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  std::deque<CannedResponse> queue_;
  FakeHttpServer::Handler handler_;
  CannedResponse fallback_{
      .status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "no scripted response\n"};
};

}  // namespace quorval::testing
