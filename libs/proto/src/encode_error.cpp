/*
 * Words a failed room check as text, and prints that text to stderr before aborting when a failure
 * was meant to be impossible.
 */
#include "quorval/proto/encode_error.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorval::proto {

std::string EncodeError::to_string() const {
  return "failed to encode Protobuf message; insufficient buffer capacity (required: " +
         std::to_string(required) + ", remaining: " + std::to_string(remaining) + ")";
}

void invariant_broken(const char* what, const EncodeError& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.to_string().c_str());
  std::abort();
}

}  // namespace quorval::proto
