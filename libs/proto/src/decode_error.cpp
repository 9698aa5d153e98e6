/*
 * Keeps an error's description and path in one heap-allocated state. Copies duplicate that state,
 * while moves hand over the pointer and leave the source without one, so a moved-from error may be
 * assigned to or destroyed but not read, pushed to or copied.
 */
#include "quorval/proto/decode_error.hpp"

namespace quorval::proto {

struct DecodeError::State {
  std::string description;
  std::vector<PathEntry> path;
};

DecodeError::DecodeError(std::string description)
    : state_(std::make_unique<State>(State{std::move(description), {}})) {}

DecodeError::DecodeError(const DecodeError& other) : state_(std::make_unique<State>(*other.state_)) {}

DecodeError& DecodeError::operator=(const DecodeError& other) {
  // The copy is built before the old state is released, so a failed allocation leaves this error
  // unchanged.
  if (this != &other) state_ = std::make_unique<State>(*other.state_);
  return *this;
}

DecodeError::DecodeError(DecodeError&& other) noexcept = default;
DecodeError& DecodeError::operator=(DecodeError&& other) noexcept = default;
DecodeError::~DecodeError() = default;

void DecodeError::push(std::string_view message, std::string_view field) {
  state_->path.push_back(PathEntry{std::string(message), std::string(field)});
}

const std::string& DecodeError::description() const {
  return state_->description;
}

const std::vector<PathEntry>& DecodeError::path() const {
  return state_->path;
}

std::string DecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  // Pairs print in the order they were pushed: A.x, then B.y, gives "A.x: B.y: " before the
  // description.
  for (const auto& entry : state_->path) {
    text += entry.message;
    text += '.';
    text += entry.field;
    text += ": ";
  }
  text += state_->description;
  return text;
}

bool DecodeError::operator==(const DecodeError& other) const {
  return description() == other.description() && path() == other.path();
}

}  // namespace quorval::proto
