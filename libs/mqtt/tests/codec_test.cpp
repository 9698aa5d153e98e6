#include <gtest/gtest.h>

#include "codec.hpp"

namespace quorval::mqtt::codec {
namespace {

TEST(Codec, PingReqRoundTrips) {
  std::string bytes;
  encode(PingReq{}, bytes);
  EXPECT_EQ(bytes, std::string("\xC0\x00", 2));
  auto decoded = decode(bytes, 100);
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((*decoded)->first, Packet(PingReq{}));
}

}  // namespace
}  // namespace quorval::mqtt::codec
