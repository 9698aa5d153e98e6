#pragma once

// What the chat pipeline and the daemon's chat store exchange about files
// and failures: plain values, no behaviour.

#include <optional>
#include <string>

namespace quorval::gateway::channel_store {

// A file attached to a reply of a collaboration session.
struct SessionAttachment {
  std::string filename;  // shown in the chat's attachment lines
  std::string mime;
  // Where the cloud store keeps it; empty when nothing was stored (an
  // agent's file whose upload failed goes out from its local copy only).
  std::string bucket_path;
  std::optional<std::string> local_path;

  bool operator==(const SessionAttachment&) const = default;
};

// A failure of the chat store; its only form is a backend failure, with the
// backend error's display text.
struct StoreError {
  std::string detail;

  std::string display() const { return "backend store error: " + detail; }
  bool operator==(const StoreError&) const = default;
};

}  // namespace quorval::gateway::channel_store
