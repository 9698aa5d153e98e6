#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace quorval::proto {

// The buffer cannot take the message: `required` bytes were needed and only
// `remaining` could still be added.
struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;

  std::string to_string() const;
  bool operator==(const EncodeError&) const = default;
};

// Encoding either fits completely or writes nothing.
inline std::expected<void, EncodeError> check_room(std::size_t required, std::size_t remaining) {
  if (required > remaining) return std::unexpected(EncodeError{required, remaining});
  return {};
}

// Stops the process for an encode that cannot fail by construction (the
// buffer was sized from the encoded length first). `what` names the message,
// for example "encode quorval::RpcResponse".
[[noreturn]] void invariant_broken(const char* what, const EncodeError& error);

}  // namespace quorval::proto
