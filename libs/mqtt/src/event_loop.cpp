// The polled event loop. A poll runs on the client's strand and either yields
// an event queued by an earlier step or advances the connection one step:
// connect (transport, CONNECT, CONNACK within connection_timeout), decode
// buffered packets, take requests, write, or wait for bytes, a request or the
// keep-alive timer. Every write happens inside a poll.
//
// Errors: an error drops the connection; it is yielded after the events that
// came before it, and the poll after it connects anew with a fresh protocol
// state. A DisconnectRequest writes DISCONNECT, closes the connection and
// yields its Outgoing notice, then the error RequestsDone ("Requests done"),
// after which the next poll connects again. A write that misses its deadline
// (connection_timeout) is FlushTimeout.
//
// A cancelled poll and close() drop the connection together with the events
// it had queued. close() and options() are for the owner between polls; a
// poll in progress is stopped by cancelling it.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <limits>
#include <utility>

#include "codec.hpp"
#include "connection.hpp"
#include "quorval/mqtt/client.hpp"
#include "request_queue.hpp"
#include "state.hpp"
#include "transport.hpp"

namespace quorval::mqtt {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::experimental::awaitable_operators::operator||;
using detail::Clock;
using Kind = ConnectionError::Kind;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Requests taken in one step, so a busy sender cannot starve reading.
constexpr int kRequestsPerStep = 16;

ConnectionError error(Kind kind, std::string detail = {}) {
  return ConnectionError{.kind = kind, .detail = std::move(detail)};
}

bool needs_window_slot(const Request& request) {
  const auto* publish = std::get_if<PublishRequest>(&request);
  return publish != nullptr && publish->qos != QoS::AtMostOnce;
}

codec::Connect connect_packet(const MqttOptions& options) {
  const auto seconds = std::clamp<std::chrono::seconds::rep>(options.keep_alive.count(), 0, 65535);
  return codec::Connect{
      .client_id = options.client_id,
      .keep_alive_secs = static_cast<std::uint16_t>(seconds),
      .clean_session = options.clean_session,
      .last_will = options.last_will,
      .credentials = options.credentials,
  };
}

}  // namespace

namespace detail {

struct EventLoopState {
  EventLoopState(asio::any_io_executor strand_executor, MqttOptions mqtt_options,
                 std::shared_ptr<RequestQueue> request_queue)
      : strand(std::move(strand_executor)),
        options(std::move(mqtt_options)),
        queue(std::move(request_queue)),
        bell(strand, 1),
        ping_timer(strand) {
    queue->set_bell([channel = &bell] { channel->try_send(error_code{}); });
  }

  ~EventLoopState() {
    // The bell goes before the channel it rings.
    queue->close();
    drop_connection();
  }

  EventLoopState(const EventLoopState&) = delete;
  EventLoopState& operator=(const EventLoopState&) = delete;

  // Closes the connection on the strand; safe from outside it while no poll
  // runs.
  void drop_connection() {
    if (!connection) return;
    asio::dispatch(strand, [closing = std::move(connection)] { closing->close(); });
    connection.reset();
    inbox.clear();
  }

  // The connection ended with `reason`: it is yielded after queued events.
  void fail(ConnectionError reason) {
    drop_connection();
    pending_error = std::move(reason);
  }

  asio::any_io_executor strand;
  MqttOptions options;
  std::shared_ptr<RequestQueue> queue;
  asio::experimental::concurrent_channel<void(error_code)> bell;
  asio::steady_timer ping_timer;

  std::optional<MqttState> state;
  std::shared_ptr<Connection> connection;
  std::string inbox;  // bytes read and not yet decoded
  std::deque<Event> events;
  std::optional<ConnectionError> pending_error;
  Clock::time_point last_write{};
};

namespace {

using Result = std::expected<void, ConnectionError>;

ConnectionError state_error(const StateError& failure) {
  return error(Kind::MqttState, failure.text);
}

// Decodes every complete packet in the inbox into the state.
Result decode_inbox(EventLoopState& s, MqttState::Output& out) {
  std::size_t used = 0;
  Result result;
  while (result) {
    auto decoded = codec::decode(std::string_view(s.inbox).substr(used), s.options.max_incoming_packet);
    if (!decoded) {
      result = std::unexpected(error(Kind::MqttState, decoded.error().text));
      break;
    }
    if (!decoded->has_value()) break;
    auto& [packet, size] = **decoded;
    used += size;
    if (auto handled = s.state->handle_incoming(std::move(packet), out); !handled) {
      result = std::unexpected(state_error(handled.error()));
    }
  }
  s.inbox.erase(0, used);
  return result;
}

asio::awaitable<Result> write(EventLoopState& s, const std::string& bytes) {
  auto written = co_await s.connection->write(bytes, Clock::now() + s.options.connection_timeout);
  if (!written) {
    if (written.error().kind == Kind::NetworkTimeout) co_return std::unexpected(error(Kind::FlushTimeout));
    co_return std::unexpected(written.error());
  }
  s.last_write = Clock::now();
  co_return Result{};
}

// Transport, CONNECT and CONNACK, all before one deadline. On success the
// CONNACK is queued as the first event of the connection.
asio::awaitable<Result> connect(EventLoopState& s) {
  const auto deadline = Clock::now() + s.options.connection_timeout;
  s.state.emplace(s.options.inflight, s.options.manual_acks, s.options.max_outgoing_packet);
  s.inbox.clear();

  const codec::Connect hello = connect_packet(s.options);
  if (auto checked = codec::check_connect(hello); !checked) {
    co_return std::unexpected(error(Kind::MqttState, checked.error()));
  }
  auto opened = co_await detail::open_stream(s.options, deadline);
  if (!opened) co_return std::unexpected(opened.error());
  std::unique_ptr<ByteStream> stream = std::move(*opened);

  std::string bytes;
  codec::encode(hello, bytes);
  auto sent = co_await stream->write(bytes, deadline);
  if (!sent) co_return std::unexpected(sent.error());

  std::optional<codec::Packet> first;
  while (!first) {
    auto decoded = codec::decode(s.inbox, s.options.max_incoming_packet);
    if (!decoded) co_return std::unexpected(error(Kind::MqttState, decoded.error().text));
    if (decoded->has_value()) {
      first = std::move((*decoded)->first);
      s.inbox.erase(0, (*decoded)->second);
      break;
    }
    auto read = co_await stream->read_some(s.inbox, deadline);
    if (!read) co_return std::unexpected(read.error());
  }

  const auto* connack = std::get_if<ConnAck>(&*first);
  if (connack == nullptr)
    co_return std::unexpected(error(Kind::NotConnAck, std::string(codec::packet_name(*first))));
  if (connack->code != ConnectReturnCode::Success) {
    ConnectionError refused = error(Kind::ConnectionRefused);
    refused.code = connack->code;
    co_return std::unexpected(std::move(refused));
  }
  MqttState::Output out;
  if (auto handled = s.state->handle_incoming(*first, out); !handled) {
    co_return std::unexpected(state_error(handled.error()));
  }
  for (Event& event : out.events)
    s.events.push_back(std::move(event));

  s.connection = std::make_shared<Connection>(s.strand, std::move(stream));
  s.connection->start();
  s.last_write = Clock::now();
  co_return Result{};
}

// Takes what requests the state can send now, in queue order: a QoS 1 or 2
// publication waits at the front of the queue (and so does what follows it)
// while the in-flight window is full. Counts the requests taken.
Result take_requests(EventLoopState& s, MqttState::Output& out, int& taken, bool& disconnecting) {
  while (taken < kRequestsPerStep && !disconnecting) {
    auto request = s.queue->try_pop_if(
        [&s](const Request& front) { return !needs_window_slot(front) || s.state->can_send_publish(); });
    if (!request) break;
    ++taken;
    disconnecting = std::holds_alternative<DisconnectRequest>(*request);
    if (auto handled = s.state->handle_request(std::move(*request), out); !handled) {
      return std::unexpected(state_error(handled.error()));
    }
  }
  return {};
}

Clock::time_point next_ping(const EventLoopState& s) {
  if (s.options.keep_alive.count() <= 0) return Clock::time_point::max();
  return s.last_write + s.options.keep_alive;
}

// Waits for bytes, a request or the keep-alive timer, and handles what came.
asio::awaitable<Result> wait(EventLoopState& s, MqttState::Output& out) {
  s.ping_timer.expires_at(next_ping(s));
  auto woken = co_await (s.connection->chunks().async_receive(kUseTuple) || s.bell.async_receive(kUseTuple) ||
                         s.ping_timer.async_wait(kUseTuple));
  switch (woken.index()) {
    case 0: {
      auto [ec, chunk] = std::get<0>(std::move(woken));
      if (ec) {
        const auto& failure = s.connection->read_error();
        co_return std::unexpected(failure ? *failure : error(Kind::Io, ec.message()));
      }
      s.inbox += chunk;
      co_return Result{};
    }
    case 1:
      co_return Result{};  // a request: the next step takes it
    default:
      break;
  }
  if (Clock::now() < next_ping(s)) co_return Result{};
  if (auto pinged = s.state->handle_ping(out); !pinged)
    co_return std::unexpected(state_error(pinged.error()));
  co_return Result{};
}

// One step of an open connection.
asio::awaitable<Result> step(EventLoopState& s) {
  MqttState::Output out;
  Result result = decode_inbox(s, out);
  int taken = 0;
  bool disconnecting = false;
  if (result) result = take_requests(s, out, taken, disconnecting);
  // Wait only when there is nothing to report and nothing was taken: the
  // bell holds one ring, so requests left over by a full step would
  // otherwise wait for the next one.
  if (result && out.events.empty() && taken == 0) result = co_await wait(s, out);

  // What was handled before a failure still goes out and is still reported.
  if (!out.bytes.empty() && s.connection) {
    Result written = co_await write(s, out.bytes);
    if (result) result = std::move(written);
  }
  for (Event& event : out.events)
    s.events.push_back(std::move(event));
  if (!result) co_return result;
  if (disconnecting) co_return std::unexpected(error(Kind::RequestsDone));
  co_return Result{};
}

bool cancelled(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<std::expected<Event, ConnectionError>> poll_on_strand(EventLoopState& s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (!s.events.empty()) {
      Event event = std::move(s.events.front());
      s.events.pop_front();
      co_return event;
    }
    if (s.pending_error) {
      ConnectionError reason = std::move(*s.pending_error);
      s.pending_error.reset();
      co_return std::unexpected(std::move(reason));
    }
    // (GCC 12 mishandles co_await inside a conditional expression.)
    Result result;
    if (s.connection) {
      result = co_await step(s);
    } else {
      result = co_await connect(s);
    }
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      // The caller stopped waiting: the connection goes, and with it what it
      // had queued; the next poll connects anew.
      s.drop_connection();
      s.events.clear();
      s.pending_error.reset();
      co_return std::unexpected(error(Kind::Io, "poll cancelled"));
    }
    if (!result) s.fail(std::move(result.error()));
  }
}

}  // namespace
}  // namespace detail

EventLoop::EventLoop(std::unique_ptr<detail::EventLoopState> state) : state_(std::move(state)) {}
EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop& EventLoop::operator=(EventLoop&&) noexcept = default;
EventLoop::~EventLoop() = default;

asio::awaitable<std::expected<Event, ConnectionError>> EventLoop::poll() {
  // Asio (1.81) forwards a cancellation to a coroutine spawned on another
  // executor by posting a raw pointer into a handler that is gone once the
  // coroutine has finished; a cancellation that races the poll's end then
  // touches freed memory. The signal below outlives both sides, and it is
  // emitted on the strand, where the spawned side handles it at once.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.slot().is_connected()) {
    cancellation.slot().assign([signal, strand = state_->strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  co_return co_await asio::co_spawn(state_->strand, detail::poll_on_strand(*state_),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

MqttOptions& EventLoop::options() {
  return state_->options;
}

const MqttOptions& EventLoop::options() const {
  return state_->options;
}

void EventLoop::close() {
  state_->drop_connection();
  state_->events.clear();
  state_->pending_error.reset();
}

Client make_client(asio::any_io_executor executor, MqttOptions options, std::size_t request_capacity) {
  auto queue = std::make_shared<detail::RequestQueue>(request_capacity);
  auto state =
      std::make_unique<detail::EventLoopState>(asio::make_strand(executor), std::move(options), queue);
  return Client{.requests = RequestSender(std::move(queue)), .events = EventLoop(std::move(state))};
}

}  // namespace quorval::mqtt
