/*
 * Prints the exception that ended a coroutine to stderr and swallows it, so the io_context's
 * thread keeps running.
 */
#include "io_thread.hpp"

#include <cstdio>
#include <stdexcept>

namespace quorval::testing {

void report_exception(std::exception_ptr error) {
  // co_spawn passes null when the coroutine finished normally.
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test fixture: coroutine failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "test fixture: coroutine failed\n");
  }
}

}  // namespace quorval::testing
