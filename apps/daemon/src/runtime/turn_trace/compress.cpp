/*
 * Turns a text into a gzip stream in memory, then hashes and measures that stream. The input goes
 * to zlib in slices, and the output comes back through a fixed chunk that is appended to a growing
 * string. The digest and size are taken from the finished string before it moves into the shared
 * body.
 */
#include "runtime/turn_trace/compress.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <limits>

#include "runtime/turn_trace/digest.hpp"

namespace keshd::runtime::turn_trace {
namespace {

constexpr int kLevel = 1;
constexpr int kGzipWindowBits = 15 + 16;  // 16: a gzip header and trailer instead of zlib's
constexpr int kMemLevel = 8;

// Frees the deflate state however the compression ends.
struct Deflater {
  z_stream stream{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

std::string failure(std::string_view step, const z_stream& stream, int code) {
  return fmt::format("gzip {} failed: {} ({})", step, stream.msg ? stream.msg : "no message", code);
}

}  // namespace

std::expected<TraceBlob, std::string> compress_trace(std::string_view text) {
  Deflater deflater;
  z_stream& z = deflater.stream;
  if (int code = deflateInit2(&z, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
      code != Z_OK)
    return std::unexpected(failure("init", z, code));
  // deflateEnd may run only on a stream that deflateInit2 has set up, so the flag is raised after
  // the failure return.
  deflater.ready = true;

  std::string out;
  out.reserve(text.size() / 4);
  std::size_t consumed = 0;
  char chunk[64 * 1024];
  for (;;) {
    // zlib counts input in 32-bit units: feed a long text in slices.
    const std::size_t slice = std::min<std::size_t>(text.size() - consumed, std::numeric_limits<uInt>::max());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + consumed));
    z.avail_in = static_cast<uInt>(slice);
    // An empty text gives slice 0 and is last at once, so it still yields a complete gzip stream.
    const bool last = consumed + slice == text.size();
    int code = Z_OK;
    // A full chunk may mean that more output is waiting, so deflate runs again. When nothing was
    // left, that extra call returns Z_BUF_ERROR and adds no bytes, which is why only
    // Z_STREAM_ERROR ends the work here.
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      code = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (code == Z_STREAM_ERROR) return std::unexpected(failure("deflate", z, code));
      out.append(chunk, sizeof chunk - z.avail_out);
    } while (z.avail_out == 0 && code != Z_STREAM_END);
    consumed += slice;
    if (last) {
      if (code != Z_STREAM_END) return std::unexpected(failure("finish", z, code));
      break;
    }
  }

  TraceBlob blob;
  blob.sha256 = sha256_hex(out);
  blob.size = out.size();
  blob.body = std::make_shared<const std::string>(std::move(out));
  return blob;
}

}  // namespace keshd::runtime::turn_trace
