/*
 * Unpacks a string held in memory and reports trouble as test expectations, so the bytes gathered
 * so far are still returned.
 */
#pragma once

// Decompresses one gzip member with zlib, as any gzip reader would.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace keshd::runtime::turn_trace::testing {

inline std::string gunzip(const std::string& bytes) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);  // 16: gzip only
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char chunk[16384];
  int code = Z_OK;
  // Each round offers a fresh 16 KiB buffer and keeps only the bytes inflate filled. Truncated
  // input ends the loop too, with a code other than Z_STREAM_END.
  while (code == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    code = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  EXPECT_EQ(code, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "nothing after the gzip member";
  inflateEnd(&z);
  return out;
}

}  // namespace keshd::runtime::turn_trace::testing
