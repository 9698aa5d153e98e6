// An attachment answer that does not read is a transport failure, not a
// Json error.

#include "backend/cloud_api/answers/attachments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keshd::backend::cloud_api::upload_attachment_bytes {
namespace {

// Only the url is handed back; the size beside it does not disturb the read.
TEST(CloudAttachmentAnswer, GivesTheUrl) {
  EXPECT_EQ(read_attachment_url(R"({"url":"https://files/a.png","size":3})"), "https://files/a.png");
}

TEST(CloudAttachmentAnswer, AnUnreadableBodyIsAProviderErrorWithoutCode) {
  // Pairs of body and reader message. The empty body fails at column 0 because no character was
  // read, and the plain text "stored" fails at its first character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `url` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"url":null})", "invalid type: null, expected a string at line 1 column 11"},
      {"stored", "expected value at line 1 column 1"},
  };
  for (const auto& [body, reader_message] : cases) {
    auto url = read_attachment_url(body);
    ASSERT_FALSE(url) << body;
    // The reader's message is kept but wrapped in a Provider error, so code that looks for the
    // Json variant will not match these failures.
    const auto* provider = std::get_if<error::backend_error::Provider>(&url.error().value());
    ASSERT_NE(provider, nullptr) << body;
    EXPECT_EQ(provider->provider, "cloud_api");
    EXPECT_EQ(provider->code, std::nullopt);
    EXPECT_EQ(provider->message, "error decoding response body: " + reader_message);
  }
}

}  // namespace
}  // namespace keshd::backend::cloud_api::upload_attachment_bytes
