#pragma once

// The uploaded form of a finished trace: its gzip stream (RFC 1952,
// compression level 1) with the stream's SHA-256 and length. The bytes are
// shared, read-only, by the uploads to every target.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace keshd::runtime::turn_trace {

struct TraceBlob {
  std::string sha256;  // of the compressed bytes, 64 lower-case hexadecimal digits
  std::shared_ptr<const std::string> body;
  std::uint64_t size = 0;  // bytes of body
};

// The blob of `text`, or the encoder's failure as text.
std::expected<TraceBlob, std::string> compress_trace(std::string_view text);

}  // namespace keshd::runtime::turn_trace
