#pragma once

// The JSON-lines client of one agent host, on the host's standard input.
//
// Wire: one compact JSON object per line, ended by a single line feed.
// Commands that expect an answer get the id "kesh-N" (N counts from 1 per
// client) and wait for the "response" record that repeats it; responses may
// come in any order. Notifications (dialog answers, login prompt answers) are
// written without id and never answered. Both host dialects use this client
// unchanged: the multi-session one names its session in the command's
// "sessionId", the single-session one names none; the client only adds "id".
//
// Responses reach the client through resolve_response, called by the host's
// output reader; when the host's output ends the reader calls
// fail_all_pending and every waiting request fails at once. A request waits
// at most the request limit (30 s) for its answer.
//
// Errors are the agent kind of KeshError ("agent error: ..."):
//   "pi command must be an object"                 the command is not an object; nothing written
//   "pi command encode: {error}"                   the value cannot be written as JSON (bad UTF-8)
//   "pi stdin write: {error}"                      the write to the host failed (the host is gone)
//   "pi {label}: response timed out"               no answer within the limit
//   "pi {label}: process exited before responding" the host's output ended first
//   "pi {label} failed: {error}"                   "success": false; {error} is the response's
//                                                  "error" text, else "unknown error"
// {label} is the command's "type", or "?" when that is not a string.
//
// Thread-safe: any number of tasks on any threads may call request, notify
// and write_line; each line is written whole under one lock, and the
// pending table is locked only for an insert, a remove or a clear.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "quorval/fileio/unique_fd.hpp"

namespace keshd::runtime::pi_rpc {

using Json = nlohmann::ordered_json;

struct PiClientOptions {
  // How long a request waits for its response.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
};

class PiClient : public std::enable_shared_from_this<PiClient> {
 public:
  // Takes our end of the host's standard input. The descriptor is served on
  // `executor`; closing it (the last holder of the client going) is the
  // host's end of input.
  static std::shared_ptr<PiClient> create(const boost::asio::any_io_executor& executor,
                                          quorval::fileio::UniqueFd stdin_fd, PiClientOptions options = {});

  ~PiClient();
  PiClient(const PiClient&) = delete;
  PiClient& operator=(const PiClient&) = delete;

  // Writes the value as one line.
  boost::asio::awaitable<std::expected<void, KeshError>> write_line(const Json& value);
  // A line without id that nobody waits for (an "extension_ui_response").
  boost::asio::awaitable<std::expected<void, KeshError>> notify(const Json& value);
  // Sends the command with a fresh id and returns the whole response record.
  boost::asio::awaitable<std::expected<Json, KeshError>> request(Json command);

  // Hands a "response" record to the request waiting for its id. False when
  // it has no string id (silently) or nobody waits for it (logged: a late
  // answer, or an id this client never issued).
  bool resolve_response(Json response);
  // Every waiting request fails with "process exited before responding".
  void fail_all_pending();

  // Requests waiting for their answer.
  std::size_t pending_count() const;

 private:
  struct Slot;
  struct Writer;

  PiClient(const boost::asio::any_io_executor& executor, quorval::fileio::UniqueFd stdin_fd,
           PiClientOptions options);
  std::shared_ptr<Slot> take_pending(const std::string& id);

  PiClientOptions options_;
  std::unique_ptr<Writer> writer_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex pending_mutex_;
  std::map<std::string, std::shared_ptr<Slot>> pending_;
};

}  // namespace keshd::runtime::pi_rpc
