#pragma once

// Runs coroutines on an io_context that the test drives itself (poll, run),
// so a test can look at a coroutine that is parked in the middle of a wait.
// An exception inside a coroutine is kept and rethrown by value().

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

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

}  // namespace keshd::testing
