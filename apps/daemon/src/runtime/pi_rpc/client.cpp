/*
 * Numbers commands, writes them to a host's input and wakes the coroutine that waits for each
 * answer. request() puts a slot with a one-message channel into the pending table, sends the line
 * through the Writer and then suspends on the channel. resolve_response, fail_all_pending or the
 * request's timer takes the slot out and sends the message. Its error code tells the outcome: none
 * for an answer, timed_out for the limit, eof for the end of the host. The table's mutex is
 * separate from the writer's lock, so answers are matched even while a write is held up.
 */
#include "runtime/pi_rpc/client.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <utility>

#include "backend/cloud_api/async_mutex.hpp"
#include "core/log.hpp"
#include "platform/piped_child.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
// Yields the error code as a value instead of throwing, so request() can tell a time-out, the end
// of the host and a cancelled wait apart.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc";

// Keeps the number and puts it in the system category, so it fits only codes that are errno
// values.
std::error_code to_std(const boost::system::error_code& error) {
  return {error.value(), std::system_category()};
}

std::string label_of(const Json& command) {
  if (command.is_object()) {
    const auto type = command.find("type");
    if (type != command.end() && type->is_string()) return type->get<std::string>();
  }
  return "?";
}

}  // namespace

// One waiting request. Exactly one party takes the slot out of the pending
// table (the response, the end of the host, or the request's own timer) and
// that one delivers the single message the request waits for, so an answer
// racing the time-out is never lost and never delivered twice.
struct PiClient::Slot {
  // Room for one message lets try_send succeed before the request has begun to receive, as when
  // the answer arrives while write_line is still finishing.
  explicit Slot(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Json)> channel;
};

// The host's standard input: written whole lines at a time under the lock.
// Non-blocking, and a host that has gone is EPIPE, never a SIGPIPE.
struct PiClient::Writer {
  // An invalid descriptor leaves the stream closed, and write_all then answers
  // bad_file_descriptor.
  Writer(const asio::any_io_executor& executor, quorval::fileio::UniqueFd fd) : descriptor(executor) {
    boost::system::error_code ignored;
    if (fd.valid()) {
      descriptor.assign(fd.release(), ignored);
      descriptor.native_non_blocking(true, ignored);
    }
  }

  asio::awaitable<std::expected<void, std::error_code>> write_all(std::string_view bytes) {
    // A write that cannot go on holds the line until the host reads or goes;
    // waiting writers queue behind it for as long.
    auto guard = co_await lock.lock_for(std::chrono::steady_clock::duration::max());
    if (!guard) co_return std::unexpected(std::make_error_code(std::errc::timed_out));
    if (!descriptor.is_open())
      co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    // A pipe may take only part of the line: if 65536 of 100000 bytes go out, the prefix is
    // dropped and the loop goes on with the other 34464. The lock is held throughout, so no other
    // line gets in between.
    while (!bytes.empty()) {
      auto written = platform::write_to_pipe(descriptor.native_handle(), bytes);
      if (written) {
        bytes.remove_prefix(*written);
        continue;
      }
      // Only a full pipe is worth waiting for; after the wait the same remainder is tried again.
      if (written.error() != std::errc::resource_unavailable_try_again)
        co_return std::unexpected(written.error());
      auto [error] = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_write, kUseTuple);
      if (error) co_return std::unexpected(to_std(error));
    }
    co_return std::expected<void, std::error_code>{};
  }

  asio::posix::stream_descriptor descriptor;
  backend::cloud_api::AsyncMutex lock;
};

// The constructor is private, so every client is held by a shared_ptr, which shared_from_this in
// request() needs.
std::shared_ptr<PiClient> PiClient::create(const asio::any_io_executor& executor,
                                           quorval::fileio::UniqueFd stdin_fd, PiClientOptions options) {
  return std::shared_ptr<PiClient>(new PiClient(executor, std::move(stdin_fd), options));
}

PiClient::PiClient(const asio::any_io_executor& executor, quorval::fileio::UniqueFd stdin_fd,
                   PiClientOptions options)
    : options_(options), writer_(std::make_unique<Writer>(executor, std::move(stdin_fd))) {}

// Defined here, where Slot and Writer are complete types; the header only declares them.
PiClient::~PiClient() = default;

asio::awaitable<std::expected<void, KeshError>> PiClient::write_line(const Json& value) {
  std::string line;
  std::string encode_error;
  try {
    line = value.dump();
  } catch (const nlohmann::json::exception& error) {
    encode_error = error.what();
  }
  if (!encode_error.empty())
    co_return std::unexpected(KeshError::agent("pi command encode: " + encode_error));
  // The line feed joins the same buffer, so text and ending go out under one hold of the lock.
  line.push_back('\n');
  auto written = co_await writer_->write_all(line);
  if (!written)
    co_return std::unexpected(KeshError::agent("pi stdin write: " + os_error_text(written.error())));
  co_return std::expected<void, KeshError>{};
}

asio::awaitable<std::expected<void, KeshError>> PiClient::notify(const Json& value) {
  co_return co_await write_line(value);
}

asio::awaitable<std::expected<Json, KeshError>> PiClient::request(Json command) {
  // Keeps the table and the writer alive while this coroutine is suspended, even if every other
  // holder lets go.
  const std::shared_ptr<PiClient> self = shared_from_this();
  const std::string id = fmt::format("kesh-{}", next_id_.fetch_add(1));
  const std::string label = label_of(command);
  if (!command.is_object()) co_return std::unexpected(KeshError::agent("pi command must be an object"));
  // Replaces any id the caller had set; a new client's first command {"type":"x"} goes out as
  // {"type":"x","id":"kesh-1"}.
  command["id"] = id;

  const auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Slot>(executor);
  {
    // In the table before the line is written, so a fast answer finds it.
    const std::lock_guard lock(pending_mutex_);
    pending_[id] = slot;
  }
  // No answer is awaited for a failed write, so its entry must go, or pending_count would go on
  // counting it.
  if (auto written = co_await write_line(command); !written) {
    take_pending(id);
    co_return std::unexpected(written.error());
  }

  // Started after the write, so time spent queueing for the lock or waiting on a full pipe does
  // not count towards the limit.
  asio::steady_timer timer(executor, options_.request_timeout);
  timer.async_wait([weak = weak_from_this(), slot, id](const boost::system::error_code& error) {
    if (error) return;
    // The weak pointer keeps the timer from prolonging the client's life. If take_pending finds
    // nothing, another party has already claimed the slot and the time-out is dropped.
    const std::shared_ptr<PiClient> client = weak.lock();
    if (client && client->take_pending(id))
      slot->channel.try_send(boost::system::error_code(asio::error::timed_out), Json());
  });
  auto [error, response] = co_await slot->channel.async_receive(kUseTuple);
  timer.cancel();
  // Anything else than the three messages is the caller giving up on the
  // request (its wait was cancelled): the entry goes with it.
  if (error && error != asio::error::timed_out && error != asio::error::eof) take_pending(id);

  if (error == asio::error::timed_out)
    co_return std::unexpected(KeshError::agent(fmt::format("pi {}: response timed out", label)));
  if (error)
    co_return std::unexpected(
        KeshError::agent(fmt::format("pi {}: process exited before responding", label)));

  // Only a boolean false counts as failure; a record with "success" missing or of another type is
  // returned as an answer.
  const auto success = response.find("success");
  if (success != response.end() && success->is_boolean() && !success->get<bool>()) {
    const auto text = response.find("error");
    const std::string reason =
        text != response.end() && text->is_string() ? text->get<std::string>() : "unknown error";
    co_return std::unexpected(KeshError::agent(fmt::format("pi {} failed: {}", label, reason)));
  }
  co_return std::move(response);
}

bool PiClient::resolve_response(Json response) {
  if (!response.is_object()) return false;
  const auto id_field = response.find("id");
  if (id_field == response.end() || !id_field->is_string()) return false;
  const std::string id = id_field->get<std::string>();
  std::shared_ptr<Slot> slot = take_pending(id);
  if (!slot) {
    log::warn(kLogTarget, "pi response with no pending request", {{"id", id}});
    return false;
  }
  slot->channel.try_send(boost::system::error_code(), std::move(response));
  return true;
}

void PiClient::fail_all_pending() {
  std::map<std::string, std::shared_ptr<Slot>> failed;
  {
    // Swapping empties the table in one step and lets the sends run without the mutex. A request
    // added after the swap is not failed here; it ends by its write error, its timer or a later
    // call.
    const std::lock_guard lock(pending_mutex_);
    failed.swap(pending_);
  }
  for (auto& [id, slot] : failed)
    slot->channel.try_send(boost::system::error_code(asio::error::eof), Json());
}

std::size_t PiClient::pending_count() const {
  const std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

// Finds and removes under one hold of the mutex, so of two callers racing for an id one gets the
// slot and the other null.
std::shared_ptr<PiClient::Slot> PiClient::take_pending(const std::string& id) {
  const std::lock_guard lock(pending_mutex_);
  const auto found = pending_.find(id);
  if (found == pending_.end()) return nullptr;
  std::shared_ptr<Slot> slot = std::move(found->second);
  pending_.erase(found);
  return slot;
}

}  // namespace keshd::runtime::pi_rpc
