#pragma once

#include <string>

namespace quorval::testing {

// Why a test fixture could not be set up. The message is meant for the test
// log: it names the step that failed and, for a child process, its output.
struct FixtureError {
  std::string message;
};

}  // namespace quorval::testing
