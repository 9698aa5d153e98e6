#pragma once

// The stored attachment of a recorded message. It belongs to the gateway
// core, which is not built yet; only the fields that session attachments
// fill are declared here, and the gateway core takes this record over.

#include <cstdint>
#include <optional>
#include <string>

namespace keshd::runtime::attachments {

struct AttachmentRecord {
  std::string file_name;
  std::string mime_type;
  std::optional<std::uint64_t> size_bytes;
  std::string storage_path;
  std::string url;

  bool operator==(const AttachmentRecord&) const = default;
};

}  // namespace keshd::runtime::attachments
