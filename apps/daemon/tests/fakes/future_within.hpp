#pragma once

// Waits on a future with a deadline generous for a loaded machine: a result
// that never comes (a request that never reached its queue, a stop that
// hangs) fails the test at once with a message, instead of holding it until
// ctest's time-out.

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keshd::testing {

inline constexpr std::chrono::seconds kFutureDeadline{30};

// Whether `future` holds its result within `limit`.
template <class T>
bool ready_within(const std::future<T>& future, std::chrono::seconds limit = kFutureDeadline) {
  return future.wait_for(limit) == std::future_status::ready;
}

// The result of `future`; throws, failing the test, when none has come
// within `limit`. `what` names the awaited result in the message.
template <class T>
T get_within(std::future<T>& future, std::string_view what, std::chrono::seconds limit = kFutureDeadline) {
  if (!ready_within(future, limit))
    throw std::runtime_error(std::string(what) + ": no result within " + std::to_string(limit.count()) +
                             " s");
  return future.get();
}

}  // namespace keshd::testing
