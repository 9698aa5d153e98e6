// Stamping a session message's metadata with the coding agent's session.

#include "runtime/backend_session_metadata.hpp"

#include <gtest/gtest.h>

namespace keshd::runtime::backend_session_metadata {
namespace {

// Metadata that is not a JSON object, whether plain text, an empty string or an array, is replaced
// by a new object. In an object only "backend_session" is set; the other keys keep their values
// and places.
TEST(StampPiBackendSessionMetadata, WritesTheExactObject) {
  struct Case {
    std::string name;
    std::string metadata;
    std::string session_id;
    std::optional<std::string> leaf;
    std::string expected;
  };
  // The path is the session id without a leading "pi:", so "pi:/s.jsonl" gives "/s.jsonl", while
  // an id without the prefix is used as it is. An empty leaf counts as none: "pi_leaf_id" is then
  // left out, not written as "".
  const std::vector<Case> cases = {
      {"not JSON, no leaf", "not json", "pi:/tmp/s.jsonl", std::nullopt,
       R"({"backend_session":{"kind":"pi","session_id":"pi:/tmp/s.jsonl","fork_point":{"pi_session_path":"/tmp/s.jsonl"}}})"},
      {"other keys kept in their order", R"({"z":1,"a":{"b":[1,2]},"m":"x"})", "pi:/s.jsonl", "leaf-7",
       R"({"z":1,"a":{"b":[1,2]},"m":"x","backend_session":{"kind":"pi","session_id":"pi:/s.jsonl",)"
       R"("fork_point":{"pi_session_path":"/s.jsonl","pi_leaf_id":"leaf-7"}}})"},
      {"an earlier stamp replaced in its place", R"({"a":1,"backend_session":{"old":true},"b":2})", "pi:/n",
       "",
       R"({"a":1,"backend_session":{"kind":"pi","session_id":"pi:/n","fork_point":{"pi_session_path":"/n"}},"b":2})"},
      {"an id without the prefix is its own path", "", "/plain/path.jsonl", std::nullopt,
       R"({"backend_session":{"kind":"pi","session_id":"/plain/path.jsonl","fork_point":{"pi_session_path":"/plain/path.jsonl"}}})"},
      {"an array is replaced", "[1,2]", "pi:/x", std::nullopt,
       R"({"backend_session":{"kind":"pi","session_id":"pi:/x","fork_point":{"pi_session_path":"/x"}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stamp_pi_backend_session_metadata(c.metadata, c.session_id, c.leaf), c.expected) << c.name;
  }
}

// The byte FF cannot occur in UTF-8. It is written as U+FFFD, the bytes EF BF BD, so one odd file
// name does not stop a message from being stamped.
TEST(StampPiBackendSessionMetadata, IllFormedTextInTheIdNeverThrows) {
  const std::string stamped = stamp_pi_backend_session_metadata("{}", "pi:/tmp/\xFF.jsonl", std::nullopt);
  EXPECT_NE(stamped.find("\"pi_session_path\":\"/tmp/\xEF\xBF\xBD.jsonl\""), std::string::npos) << stamped;
}

}  // namespace
}  // namespace keshd::runtime::backend_session_metadata
