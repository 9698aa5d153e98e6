// Ids that a server would resolve as path steps ("." and "..") never reach
// the cloud: the endpoint fails with a Validation error before any request,
// the token refresh included. Ids that merely hold dots or escapes are sent,
// encoded, as they always were.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/records/session_roster.hpp"
#include "backend/records/sessions.hpp"
#include "backend/records/team.hpp"
#include "session_endpoints_fixture.hpp"

namespace keshd::backend::cloud_api {
namespace {

using namespace testing;
using error::backend_error::Validation;

// One endpoint call with `id` in a path segment; the error it ended with.
using Call = std::function<std::optional<BackendError>(CloudApiBackend&, std::string_view id)>;

// Runs a table of client calls with awkward ids and checks what reaches the cloud. Each entry
// wraps one method as a function of a single id and gives the target expected on the wire; the
// helper below reduces the differing result types to an optional error, so one loop can serve them
// all. The first test wants a refusal and no traffic for "." and "..", while the second wants
// other ids sent in encoded form. An endpoint added to the table is covered by both tests.
template <class R>
std::optional<BackendError> error_of(std::expected<R, BackendError> result) {
  // The value of a successful call is dropped, since the tests need just the error or its absence.
  if (result) return std::nullopt;
  return std::move(result.error());
}

struct Endpoint {
  // Used in failure messages, to tell which entry of the table broke.
  const char* name;
  Call call;
  // The target the call sends first for an id that is sent; "{}" is the encoded id.
  const char* target;
};

// Arguments other than the tested id are fixed plain values such as "s-1", so a refusal can come
// from that id alone. Where a method takes several ids, the name says in brackets which one is
// tested.
std::vector<Endpoint> endpoints() {
  return {
      {"fetch_session_with_participants",
       [](CloudApiBackend& b, std::string_view id) {
         return error_of(run_awaitable(b.fetch_session_with_participants(id)));
       },
       "/v1/sessions/{}?teamId=team-1"},
      {"get_session_binding",
       [](CloudApiBackend& b, std::string_view id) {
         return error_of(run_awaitable(b.get_session_binding(id)));
       },
       "/v1/sessions/{}?teamId=team-1"},
      {"get_session_roster",
       [](CloudApiBackend& b, std::string_view id) {
         return error_of(run_awaitable(b.get_session_roster(id)));
       },
       "/v1/sessions/{}/roster"},
      {"update_session_cursor (actor id)",
       [](CloudApiBackend& b, std::string_view id) {
         return error_of(run_awaitable(b.update_session_cursor("s-1", id, "m-1")));
       },
       "/v1/sessions/s-1/participants/{}/cursor"},
      {"insert_gateway_message",
       [](CloudApiBackend& b, std::string_view id) {
         return error_of(run_awaitable(b.insert_gateway_message(id, "actor-1", "hi", std::nullopt)));
       },
       "/v1/sessions/{}/messages"},
      {"list_agent_admin_member_actor_ids",
       [](CloudApiBackend& b, std::string_view id) {
         return error_of(run_awaitable(b.list_agent_admin_member_actor_ids(id)));
       },
       "/v1/agents/{}/admin-members"},
      {"team_skill_download (slug)",
       [](CloudApiBackend& b, std::string_view id) {
         return error_of(run_awaitable(b.team_skill_download("team-1", id, 3)));
       },
       "/v1/teams/team-1/skills/{}/versions/3/download"},
      {"app_git_credential",
       [](CloudApiBackend& b, std::string_view id) {
         return error_of(run_awaitable(b.app_git_credential(id)));
       },
       "/v1/apps/{}/git-credential"},
      {"managed_llm_config (team id)",
       [](CloudApiBackend& b, std::string_view id) {
         return error_of(run_awaitable(b.managed_llm_config(id)));
       },
       "/v1/teams/{}/workspace-config"},
      {"prepare_turn_trace_upload (turn id)",
       [](CloudApiBackend& b, std::string_view id) {
         // Here the id travels as a field of the upload description and not as an argument of its
         // own.
         const TurnTraceUpload upload{
             .session_id = "s-1", .turn_id = id, .message_id = "m-1", .sha256 = "00", .size = 1};
         return error_of(run_awaitable(b.prepare_turn_trace_upload(upload)));
       },
       "/v1/sessions/s-1/turns/{}/trace/prepare"},
  };
}

std::string with_id(std::string_view target, std::string_view encoded) {
  std::string out(target);
  // The target must contain "{}": otherwise find gives npos and replace throws. With "..%2Fx",
  // "/v1/agents/{}/admin-members" becomes "/v1/agents/..%2Fx/admin-members".
  out.replace(out.find("{}"), 2, encoded);
  return out;
}

class DotSegmentIds : public SessionEndpointTest {};

TEST_F(DotSegmentIds, AreRefusedBeforeAnyRequest) {
  for (const Endpoint& endpoint : endpoints()) {
    for (const char* id : {".", ".."}) {
      const std::optional<BackendError> failure = endpoint.call(backend, id);
      ASSERT_TRUE(failure) << endpoint.name << " " << id;
      EXPECT_TRUE(std::holds_alternative<Validation>(failure->value()))
          << endpoint.name << ": " << failure->message();
      // The whole message is compared, so it must name the very segment that was refused.
      EXPECT_EQ(
          failure->message(),
          std::string("validation error: cloud request path refused: it holds a \"") + id + "\" segment")
          << endpoint.name;
    }
  }
  // Runs after all the calls and looks at every recorded request, so a token refresh sent ahead of
  // the path check would fail here too.
  for (const RecordedRequest& request : cloud.requests())
    ADD_FAILURE() << "sent " << request.target;
}

TEST_F(DotSegmentIds, IdsThatOnlyHoldDotsOrEscapesAreSentEncoded) {
  struct Case {
    const char* id;
    const char* encoded;
  };
  // A "%" is itself escaped, so an id spelling an escaped dot is no dot segment.
  const Case cases[] = {
      {"...", "..."},           {".a", ".a"},     {"a..", "a.."},
      {"%2e%2e", "%252e%252e"}, {"%2E", "%252E"}, {"../x", "..%2Fx"},
  };
  for (const Endpoint& endpoint : endpoints()) {
    for (const Case& c : cases) {
      // The record keeps growing over all the calls, so its size before a call is the index of the
      // first API request that call sends.
      const std::size_t before = api_requests().size();
      (void)endpoint.call(backend, c.id);
      const auto sent = api_requests();
      // Stops the test before the next line would read past the end. A call may send more than one
      // request; the first is the one compared.
      ASSERT_GT(sent.size(), before) << endpoint.name << " " << c.id;
      EXPECT_EQ(sent[before].target, with_id(endpoint.target, c.encoded)) << endpoint.name;
    }
  }
}

}  // namespace
}  // namespace keshd::backend::cloud_api
