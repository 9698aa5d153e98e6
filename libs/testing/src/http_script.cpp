/*
 * Records incoming requests and decides their answers, with one mutex guarding the log, the queue,
 * the handler and the fallback. A queued response is used once; the handler and fallback serve
 * again and again.
 */
#include "http_script.hpp"

#include <strings.h>
#include <exception>

namespace quorval::testing {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    // Names compare without regard to case. The length check comes first, so "Content" doesn't
    // match "Content-Type"; with repeated fields the first wins.
    if (field.size() == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0)
      return value;
  }
  return std::nullopt;
}

void HttpScript::enqueue(CannedResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void HttpScript::set_fallback(CannedResponse response) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(response);
}

void HttpScript::set_handler(FakeHttpServer::Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

CannedResponse HttpScript::answer(RecordedRequest request) {
  FakeHttpServer::Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Logged before an answer is chosen, so a waiting test may wake before the response has been
    // sent.
    requests_.push_back(request);
    arrived_.notify_all();
    if (!queue_.empty()) {
      CannedResponse next = std::move(queue_.front());
      queue_.pop_front();
      return next;
    }
    if (!handler_) return fallback_;
    // Copied so that set_handler() can replace the member while this call is still running.
    handler = handler_;
  }
  // Outside the lock, so a handler may look at the script itself.
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return CannedResponse{.status = 500, .body = std::string("test handler threw: ") + e.what() + "\n"};
  }
}

std::vector<RecordedRequest> HttpScript::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpScript::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts from the script's creation, as the log is never cleared: after 3 requests, waiting for
  // 2 more means passing 5. Returns false on timeout.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace quorval::testing
