#pragma once

// Runs one coroutine to completion on a private io_context and returns its
// value; an exception inside it fails the test by rethrowing here.
// run_awaitable_within gives up after a deadline, so that a coroutine that
// never ends (a loop that keeps asking) fails the test at once instead of
// holding it until ctest's time-out.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace keshd::testing {

template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_awaitable(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// As run_awaitable, throwing when the coroutine has not ended within
// `limit`; what it left waiting is destroyed with the io_context.
template <class T>
T run_awaitable_within(std::chrono::seconds limit, boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
    finished = true;
  });
  io.run_for(limit);
  if (!finished)
    throw std::runtime_error("the coroutine did not end within " + std::to_string(limit.count()) + " s");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace keshd::testing
