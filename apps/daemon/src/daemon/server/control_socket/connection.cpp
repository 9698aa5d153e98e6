#include "daemon/server/control_socket/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/server/control_socket/line_reader.hpp"
#include "daemon/server/control_socket/request.hpp"
#include "quorval/async/race.hpp"

namespace keshd::daemon::server::control_socket {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "keshd::daemon::server::control_socket";

std::optional<uid_t> peer_uid(Socket& socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return std::nullopt;
  return credentials.uid;
}

// Ends once the peer has closed its end entirely. A peer that only shut
// down its sending direction still waits for its answer, so the end of the
// stream alone does not count.
asio::awaitable<void> wait_for_hangup(Socket& socket, std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    pollfd watched{socket.native_handle(), 0, 0};
    if (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0) co_return;
    timer.expires_after(interval);
    const auto [error] = co_await timer.async_wait(kUseTuple);
    if (error) co_return;
  }
}

// Writes the reply and its line feed; the system's error text on failure.
asio::awaitable<std::optional<std::string>> write_reply(Socket& socket, const std::string& text) {
  static constexpr char kLineFeed = '\n';
  const std::array<asio::const_buffer, 2> parts{asio::buffer(text), asio::buffer(&kLineFeed, 1)};
  const auto [error, written] = co_await asio::async_write(socket, parts, kUseTuple);
  (void)written;
  if (error) co_return os_error_text(std::error_code(error));
  co_return std::nullopt;
}

void finish(Socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Reads the argument lines of `word`, trimmed; none when one cannot be read
// (its warning is logged). The end of the stream gives an empty argument.
asio::awaitable<std::optional<std::vector<std::string>>> read_arguments(LineReader& reader,
                                                                        const ControlWord& word) {
  std::vector<std::string> arguments;
  for (std::size_t i = 0; i < word.argument_count(); ++i) {
    auto line = co_await reader.read_line();
    if (!line) {
      log::warn(kLogTarget, word.missing_argument.at(i));
      co_return std::nullopt;
    }
    arguments.emplace_back(text::trim(*line));
  }
  co_return arguments;
}

// Sends the command to the loop and writes back what the loop answers.
asio::awaitable<void> serve_queued(Socket& socket, const CommandSender& sender, QueuedRequest request,
                                   const ConnectionOptions& options) {
  auto sent = co_await sender.send(std::move(request.command));
  // The loop is gone: the command (and the reply's other half) is dropped.
  if (!sent) co_return;
  if (!request.reply) co_return;

  auto outcome = co_await quorval::async::race(request.reply->receive(),
                                               wait_for_hangup(socket, options.hangup_check_interval));
  if (outcome.index() == 1) {
    log::debug(kLogTarget, fmt::format("keshd.sock: {} client gone before the reply", request.name));
    co_return;
  }
  auto reply = std::move(std::get<0>(outcome));
  if (!reply) {
    if (!request.quiet) log::warn(kLogTarget, fmt::format("keshd.sock: {} reply dropped", request.name));
    co_return;
  }
  auto failed = co_await write_reply(socket, *reply);
  if (failed && !request.quiet)
    log::warn(kLogTarget, fmt::format("keshd.sock: {} write failed: {}", request.name, *failed));
}

// What a request asks for, once read: a command for the loop, or a reply
// token the connection resolves itself.
using ReadRequest = std::variant<QueuedRequest, ResolveReplyTokenRequest>;

// Reads line 1 and its argument lines and turns them into their request;
// none when nothing is to be served (its warning, if any, logged). The
// request's text goes when this returns, before any wait for the loop.
asio::awaitable<std::optional<ReadRequest>> read_request(LineReader& reader) {
  auto first = co_await reader.read_line();
  if (!first) {
    log::warn(kLogTarget, "keshd.sock: read_line failed: " + first.error().text);
    co_return std::nullopt;
  }
  if (first->empty()) co_return std::nullopt;
  const std::string_view line = text::trim(*first);

  if (line.starts_with('{')) {
    auto parsed = json_request(line);
    if (auto* rejected = std::get_if<RejectedRequest>(&parsed)) {
      log::warn(kLogTarget, rejected->warning);
      co_return std::nullopt;
    }
    if (auto* resolve = std::get_if<ResolveReplyTokenRequest>(&parsed)) co_return std::move(*resolve);
    co_return std::move(std::get<QueuedRequest>(parsed));
  }

  std::vector<std::string> arguments;
  if (const ControlWord* word = find_control_word(line)) {
    auto read = co_await read_arguments(reader, *word);
    if (!read) co_return std::nullopt;
    arguments = std::move(*read);
  }
  co_return word_request(line, std::move(arguments));
}

asio::awaitable<void> serve(Socket& socket, const CommandSender& sender, const ConnectionOptions& options,
                            core::sync::AsyncLock large_requests) {
  const auto uid = peer_uid(socket);
  if (!uid || *uid != options.allowed_uid) {
    log::warn(kLogTarget, "keshd.sock: refused connection from another user",
              {{"peer_uid", uid ? std::to_string(*uid) : std::string("unknown")}});
    co_return;
  }

  const auto deadline = std::chrono::steady_clock::now() + options.request_time_limit;
  LineReader reader(socket, options.max_line_bytes, deadline, std::move(large_requests));
  auto request = co_await read_request(reader);
  // A reply may take long to come; the request's buffers do not wait with it.
  reader.finish_request();
  if (!request) co_return;

  if (auto* resolve = std::get_if<ResolveReplyTokenRequest>(&*request)) {
    const std::string answer = options.resolve_reply_token(resolve->reply_token);
    auto failed = co_await write_reply(socket, answer);
    if (failed) log::warn(kLogTarget, "keshd.sock: resolve-reply-token write failed: " + *failed);
    co_return;
  }
  co_await serve_queued(socket, sender, std::move(std::get<QueuedRequest>(*request)), options);
}

}  // namespace

ConnectionOptions default_connection_options(ResolveReplyToken resolve_reply_token) {
  ConnectionOptions options;
  options.resolve_reply_token = std::move(resolve_reply_token);
  options.allowed_uid = ::geteuid();
  return options;
}

asio::awaitable<void> handle_control_conn(Socket stream, CommandSender sender,
                                          std::shared_ptr<const ConnectionOptions> options,
                                          core::sync::AsyncLock large_requests) {
  co_await serve(stream, sender, *options, std::move(large_requests));
  finish(stream);
}

}  // namespace keshd::daemon::server::control_socket
