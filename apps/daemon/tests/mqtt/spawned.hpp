#pragma once

// Runs a coroutine on an io_context the test drives itself (poll, run), so a
// test can look at a request parked in the middle of its wait.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace keshd::mqtt::testing {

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

template <class T>
std::shared_ptr<Spawned<T>> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto outcome = std::make_shared<Spawned<T>>();
  boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr error, T value) {
    outcome->failure = error;
    if (!error) outcome->result.emplace(std::move(value));
    outcome->finished = true;
  });
  return outcome;
}

}  // namespace keshd::mqtt::testing
