#pragma once

// Runs coroutines on an io_context that the test drives itself (poll, run),
// so a test can look at a coroutine that is parked in the middle of a wait.
// An exception inside a coroutine is kept and rethrown by value().

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/sync/channel.hpp"

namespace keshd::testing {

template <class T>
struct Spawned {
  std::optional<T> result;
  std::exception_ptr failure;
  bool finished = false;

  bool done() const { return finished; }
  T& value() {
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::logic_error("coroutine has not finished");
    return *result;
  }
};

template <>
struct Spawned<void> {
  std::exception_ptr failure;
  bool finished = false;

  bool done() const { return finished; }
  void value() const {
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::logic_error("coroutine has not finished");
  }
};

template <class Executor, class T>
std::shared_ptr<Spawned<T>> spawn(const Executor& executor, boost::asio::awaitable<T> task) {
  auto outcome = std::make_shared<Spawned<T>>();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(executor, std::move(task), [outcome](std::exception_ptr error) {
      outcome->failure = error;
      outcome->finished = true;
    });
  } else {
    boost::asio::co_spawn(executor, std::move(task), [outcome](std::exception_ptr error, T value) {
      outcome->failure = error;
      if (!error) outcome->result.emplace(std::move(value));
      outcome->finished = true;
    });
  }
  return outcome;
}

template <class T>
std::shared_ptr<Spawned<T>> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  return spawn(io.get_executor(), std::move(task));
}

// Runs `io` until `done` holds or `limit` has passed; whether it holds.
template <class Done>
bool drive_until(boost::asio::io_context& io, Done done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(20));
  return done();
}

// Runs `io` until `task` has finished and gives its value; throws when it
// has not within `limit`.
template <class T>
T drive(boost::asio::io_context& io, const std::shared_ptr<Spawned<T>>& task,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (!drive_until(
          io, [&] { return task->done(); }, limit))
    throw std::runtime_error("timed out");
  if constexpr (std::is_void_v<T>)
    task->value();
  else
    return std::move(task->value());
}

// The next value of `receiver`, running `io` until it comes; throws when the
// channel has ended or nothing came within 20 s.
template <class T>
T receive_next(boost::asio::io_context& io, core::sync::Receiver<T>& receiver) {
  auto received = drive(io, spawn(io, receiver.receive()));
  if (!received) throw std::runtime_error("channel closed");
  return std::move(*received);
}

}  // namespace keshd::testing
