#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::proto {

// One step of a decode error's path: the message and the field in which the
// failure was met.
struct PathEntry {
  std::string message;
  std::string field;
  bool operator==(const PathEntry&) const = default;
};

// Why a byte string is not a valid encoding of a message. The path lists the
// (message, field) pairs from the innermost field that failed outwards.
//
// The state lives behind one pointer so that a successful result, which
// carries a DecodeError only in its error slot, stays small on the hot path.
class DecodeError {
 public:
  explicit DecodeError(std::string description);
  DecodeError(const DecodeError& other);
  DecodeError& operator=(const DecodeError& other);
  DecodeError(DecodeError&& other) noexcept;
  DecodeError& operator=(DecodeError&& other) noexcept;
  ~DecodeError();

  // Adds the enclosing (message, field) pair as the error leaves a field.
  void push(std::string_view message, std::string_view field);

  const std::string& description() const;
  const std::vector<PathEntry>& path() const;

  // "failed to decode Protobuf message: Outer.field: Inner.field: description"
  std::string to_string() const;

  bool operator==(const DecodeError& other) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The result of reading one field or one nested message.
using Status = std::expected<void, DecodeError>;

inline std::unexpected<DecodeError> decode_failure(std::string description) {
  return std::unexpected(DecodeError(std::move(description)));
}

// Adds (message, field) to the path of a failed read and passes the result on.
inline Status in_field(Status status, std::string_view message, std::string_view field) {
  if (!status) status.error().push(message, field);
  return status;
}

}  // namespace quorval::proto
