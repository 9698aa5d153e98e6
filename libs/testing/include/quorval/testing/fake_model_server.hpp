#pragma once

// A loopback stand-in for an OpenAI-compatible model service, for tests and
// benchmarks that run the real coding agent. It answers
//   POST <base>/chat/completions  (streamed as server-sent events when the
//                                   request asks "stream": true, else JSON)
//   GET  <base>/models
// with scripted replies, records every request, and can hold a stream open
// after its first piece so a test can cancel a turn mid-stream.
//
// Each answer ends its connection, so a held stream never blocks another
// request. Plain POSIX sockets, one thread per connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorval/testing/fixture_error.hpp"

namespace quorval::testing {

struct ModelToolCall {
  std::string id;         // "call_1"
  std::string name;       // the tool, e.g. "bash"
  std::string arguments;  // the arguments as JSON text
};

// One answer of the model. Text pieces are streamed one event each; tool
// calls follow the text, and then the stream ends with finish reason
// "tool_calls" (when there are any) or "stop".
struct ModelReply {
  std::vector<std::string> text;
  std::vector<ModelToolCall> tool_calls;
  // Stop after the first event until release() (or until the client goes).
  bool hold = false;
  // A status other than 200 answers with this status and `error_body`.
  int status = 200;
  std::string error_body;
};

struct ModelRequest {
  std::string method;
  std::string target;
  std::string authorization;  // the Authorization header, empty when none
  std::string body;
};

class FakeModelServer {
 public:
  static std::expected<FakeModelServer, FixtureError> start();

  FakeModelServer(FakeModelServer&&) noexcept;
  FakeModelServer& operator=(FakeModelServer&&) noexcept;
  ~FakeModelServer();

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // url() + "/v1": what a provider's base URL is set to.
  std::string base_url() const;
  std::uint16_t port() const;

  // Completions are answered by the handler when it gives a reply; else
  // with queued replies in order; when none is queued, with the default
  // reply (text "ok" until set). A handler lets requests the test does not
  // script (a session title, say) take nothing from the queue.
  using Handler = std::function<std::optional<ModelReply>(const ModelRequest&)>;
  void set_handler(Handler handler);
  void enqueue(ModelReply reply);
  void set_default(ModelReply reply);

  // Every request so far, oldest first; completions() only the completions.
  std::vector<ModelRequest> requests() const;
  std::vector<ModelRequest> completions() const;
  bool wait_for_completions(std::size_t count, std::chrono::milliseconds timeout) const;

  // True once a held stream is waiting for release().
  bool wait_until_held(std::chrono::milliseconds timeout) const;
  // Lets every held stream finish.
  void release();
  // Held streams whose client went away before release().
  std::size_t abandoned() const;
  bool wait_for_abandoned(std::size_t count, std::chrono::milliseconds timeout) const;

  // Closes the listener and every connection and joins the threads. Safe to
  // call again; the destructor calls it.
  void stop();

  struct Impl;

 private:
  explicit FakeModelServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorval::testing
