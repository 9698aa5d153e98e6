#pragma once

// The error of every self-update step: a chain of texts, the outermost
// context first and the underlying cause last. A command shows the first as
// its message and the rest under "Caused by:".

#include <string>
#include <utility>
#include <vector>

namespace keshd::update {

struct UpdateError {
  std::vector<std::string> chain;  // never empty

  static UpdateError of(std::string message) { return UpdateError{{std::move(message)}}; }

  // The same error under one more context.
  UpdateError context(std::string outer) && {
    chain.insert(chain.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::string& message() const { return chain.front(); }
  std::vector<std::string> causes() const { return {chain.begin() + 1, chain.end()}; }
  // Every text joined with ": ", as one line.
  std::string joined() const;
};

}  // namespace keshd::update
