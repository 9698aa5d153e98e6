/*
 * Checks the merging of streamed text events before they are forwarded. Small builders make
 * thinking, output and tool events, the function under test joins neighbours that belong together,
 * and shape() flattens the result into short strings. Each case can then state the expected list
 * directly, including the order and the completion mark.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/server/messaging/session_messaging.hpp"

namespace keshd::daemon::server::messaging {
namespace {

// The backend session can be chosen here, because one case needs two sessions under the same
// runtime; the other builders always use pi:1.
RuntimeEvent thinking(std::string runtime, std::string text, std::string acp = "pi:1") {
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::Thinking{kesh::AcpThinking{.text = std::move(text)}};
  return {std::move(runtime), runtime::events::AcpEventFrame(std::move(acp), std::move(event))};
}

RuntimeEvent output(std::string runtime, std::string text, bool complete = false) {
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::Output{kesh::AcpOutput{.text = std::move(text), .is_complete = complete}};
  return {std::move(runtime), runtime::events::AcpEventFrame("pi:1", std::move(event))};
}

RuntimeEvent tool(std::string runtime) {
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::ToolUse{};
  return {std::move(runtime), runtime::events::AcpEventFrame("pi:1", std::move(event))};
}

// "<runtime>:<kind>:<text>[!]" per event, '!' for a complete output.
std::vector<std::string> shape(const std::vector<RuntimeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& [runtime, frame] : events) {
    // The event is dereferenced unchecked, so each frame must have one set, as those from the
    // builders above do.
    const auto& choice = *frame.event.event;
    if (const auto* t = std::get_if<kesh::AcpEvent::Thinking>(&choice))
      out.push_back(runtime + ":think:" + t->value.text);
    else if (const auto* o = std::get_if<kesh::AcpEvent::Output>(&choice))
      out.push_back(runtime + ":out:" + o->value.text + (o->value.is_complete ? "!" : ""));
    else
      out.push_back(runtime + ":other");
  }
  return out;
}

// Two events merge when they are adjacent and share runtime, backend session and kind. The texts
// are joined in order, so a, b and c become abc.
TEST(CoalesceTextEvents, MergesOnlyNeighbouringTextOfOneRuntimeAndBackendSession) {
  struct Case {
    const char* name;
    std::vector<RuntimeEvent> in;
    std::vector<std::string> out;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, {}});
  cases.push_back(
      {"thinking run", {thinking("r", "a"), thinking("r", "b"), thinking("r", "c")}, {"r:think:abc"}});
  cases.push_back(
      {"output run takes the last completion", {output("r", "a"), output("r", "b", true)}, {"r:out:ab!"}});
  // A complete output may end a run, as in the case before, but nothing is added after it: b stays
  // an event of its own, and the mark remains on a.
  cases.push_back({"a complete output starts no run",
                   {output("r", "a", true), output("r", "b")},
                   {"r:out:a!", "r:out:b"}});
  cases.push_back({"kinds do not mix", {thinking("r", "a"), output("r", "b")}, {"r:think:a", "r:out:b"}});
  // The two events of r are not joined across q, although runtime and kind match; merging them
  // would change the order between runtimes.
  cases.push_back({"another runtime ends the run",
                   {output("r", "a"), output("q", "x"), output("r", "b")},
                   {"r:out:a", "q:out:x", "r:out:b"}});
  cases.push_back({"another backend session ends the run",
                   {thinking("r", "a", "pi:1"), thinking("r", "b", "pi:2")},
                   {"r:think:a", "r:think:b"}});
  // Joining a and b here would move text across the tool call, so the tool event must keep its
  // place between them.
  cases.push_back({"other events pass and split",
                   {output("r", "a"), tool("r"), output("r", "b")},
                   {"r:out:a", "r:other", "r:out:b"}});
  for (Case& c : cases)
    EXPECT_EQ(shape(coalesce_text_events(std::move(c.in))), c.out) << c.name;
}

}  // namespace
}  // namespace keshd::daemon::server::messaging
