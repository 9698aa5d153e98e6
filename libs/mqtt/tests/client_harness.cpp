/*
 * Runs poll coroutines on the harness's io_context and hands their completion back as a plain
 * return value. A poll is spawned with a cancellation slot, and its completion handler writes into
 * a Running on the caller's stack; the caller then runs the context until that result is there. A
 * poll that has to be cut short is cancelled and then drained, so no handler is left pointing at a
 * dead Running. The remaining functions pick events apart, print them, or build the connect and
 * subscribe steps on top of single polls.
 */
#include "client_harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>

namespace quorval::mqtt::test {

namespace asio = boost::asio;

namespace {

// The completion handler holds a reference to this, so it must stay alive until `result` is set.
struct Running {
  std::optional<PollResult> result;
  bool threw = false;
  asio::cancellation_signal stop;
};

void start(asio::io_context& io, EventLoop& loop, Running& running) {
  asio::co_spawn(
      io, loop.poll(),
      asio::bind_cancellation_slot(running.stop.slot(), [&running](std::exception_ptr error, PollResult r) {
        running.threw = error != nullptr;
        // Set even when the poll threw, since co_spawn then passes a default-constructed result.
        // The loops that wait for `result` would otherwise miss the end of the poll.
        running.result = std::move(r);
      }));
}

// Ends when the handler has run or when the context has no work left.
void finish(asio::io_context& io, Running& running) {
  while (!running.result && io.run_one() > 0) {
  }
  if (running.threw) ADD_FAILURE() << "poll threw";
}

}  // namespace

std::optional<PollResult> Harness::poll(EventLoop& loop, std::chrono::seconds guard) {
  Running running;
  // A context that ran out of work stays stopped, and would run nothing more until restarted.
  io.restart();
  start(io, loop, running);
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!running.result && std::chrono::steady_clock::now() < deadline) {
    // Zero means either that the time is up, which the loop condition handles, or that the context
    // stopped for lack of work; only the second needs the break.
    if (io.run_one_until(deadline) == 0 && io.stopped()) break;
  }
  if (running.result) return running.result;
  // Cancelling alone is not enough: the handler still refers to `running`, so the context is run
  // until it has fired before this returns.
  running.stop.emit(asio::cancellation_type::terminal);
  io.restart();
  finish(io, running);
  ADD_FAILURE() << "a poll did not finish within " << guard.count() << " s";
  return std::nullopt;
}

std::optional<PollResult> Harness::poll_until(EventLoop& loop,
                                              const std::function<bool(const Event&)>& wanted, int limit) {
  std::optional<PollResult> last;
  for (int i = 0; i < limit; ++i) {
    last = poll(loop);
    // Three ways out: the guard cut the poll off, the poll gave an error, or the event matched.
    if (!last || !*last || wanted(**last)) return last;
  }
  ADD_FAILURE() << "no wanted event within " << limit << " events; last " << describe(last);
  return last;
}

std::optional<PollResult> Harness::cancel_poll(EventLoop& loop) {
  Running running;
  io.restart();
  start(io, loop, running);
  // Run what is ready: the poll goes as far as its first wait.
  io.poll();
  running.stop.emit(asio::cancellation_type::terminal);
  io.restart();
  // Returns at once if the poll had already finished before the cancellation; the result is then
  // whatever it yielded.
  finish(io, running);
  return running.result;
}

void Harness::settle() {
  io.restart();
  io.poll();
}

MqttOptions tcp_options(const testing::MosquittoBroker& broker, std::string client_id) {
  MqttOptions options;
  options.client_id = std::move(client_id);
  options.broker_addr = broker.host();
  options.port = broker.tcp_port();
  options.keep_alive = 30s;
  return options;
}

bool is_connack(const Event& event) {
  return incoming<ConnAck>(event) != nullptr;
}

const Publish* incoming_publish(const Event& event) {
  return incoming<Publish>(event);
}

const SubAck* incoming_suback(const Event& event) {
  return incoming<SubAck>(event);
}

std::optional<Outgoing> outgoing(const Event& event) {
  const auto* out = std::get_if<Outgoing>(&event);
  if (out == nullptr) return std::nullopt;
  return *out;
}

// `kind` is captured by value, so the predicate can outlive this call.
std::function<bool(const Event&)> outgoing_is(OutgoingKind kind) {
  return [kind](const Event& event) {
    auto out = outgoing(event);
    return out && out->kind == kind;
  };
}

std::string describe(const PollResult& result) {
  if (!result) return "error \"" + result.error().display() + "\"";
  if (const auto* out = std::get_if<Outgoing>(&*result)) {
    return "outgoing kind " + std::to_string(static_cast<int>(out->kind)) + " pkid " +
           std::to_string(out->pkid);
  }
  const auto& packet = std::get<Incoming>(*result).packet;
  // The number is the packet's position in the variant, not its MQTT type.
  return "incoming packet #" + std::to_string(packet.index());
}

std::string describe(const std::optional<PollResult>& result) {
  return result ? describe(*result) : "nothing (the poll was cut off)";
}

bool connect(Harness& harness, EventLoop& loop) {
  auto first = harness.poll(loop);
  if (!first) return false;
  if (!*first || !is_connack(**first)) {
    ADD_FAILURE() << "expected a CONNACK, got " << describe(first);
    return false;
  }
  return true;
}

bool subscribe(Harness& harness, Client& client, const std::string& topic, QoS qos) {
  if (!client.requests.try_subscribe(topic, qos)) {
    ADD_FAILURE() << "subscribe request refused";
    return false;
  }
  // Events that arrive before the SUBACK are consumed and dropped here.
  auto acked =
      harness.poll_until(client.events, [](const Event& e) { return incoming_suback(e) != nullptr; });
  if (!acked || !*acked) {
    ADD_FAILURE() << "no SUBACK: " << describe(acked);
    return false;
  }
  return true;
}

}  // namespace quorval::mqtt::test
