// Many tasks bring the device file up to date while the control store writes
// inherent servers into it: no cycle may overwrite another's change.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorval/records/json.hpp"
#include "workspace/device_mcp/device_home.hpp"
#include "workspace/device_mcp/device_mcp.hpp"
#include "workspace/device_mcp/inherent_entries.hpp"

namespace keshd::workspace::device_mcp {
namespace {

using control::McpServerConfig;
using quorval::records::JsonValue;
using testing::DeviceHome;

// A record for `name` that ensure_device_mcp leaves as it is, marked with the
// round it was written in.
McpServerConfig marked(const DeviceHome& home, const std::string& name, int round) {
  McpServerConfig server;
  server.type = "local";
  server.command = {name == "quorval-introspect" ? home.tool() : "npx", "--round=" + std::to_string(round)};
  server.environment.insert_or_assign("OPEN_COMPUTER_USE_VISUAL_CURSOR", "0");
  server.timeout = 45;
  return server;
}

TEST(DeviceMcpConcurrency, EnsuresAndPutsFromManyThreadsAllLand) {
  DeviceHome home;
  const std::vector<std::string> names = {"quorval-introspect", "playwright", "chrome-control",
                                          "open-computer-use"};
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    // Each round starts from a file that every ensure has to change.
    JsonValue start = {{"mcp", JsonValue::object()}};
    start["mcp"]["keshd-send"] = {{"type", "local"}, {"command", {"keshd", "send"}}};
    for (const std::string& name : names)
      start["mcp"][name] = quorval::records::to_json_value(marked(home, name, -1));
    home.write(quorval::records::to_json(start));

    const int ensurers = 4;
    std::latch go(static_cast<std::ptrdiff_t>(names.size()) + ensurers);
    std::vector<std::thread> threads;
    for (const std::string& name : names) {
      threads.emplace_back([&, name] {
        go.arrive_and_wait();
        EXPECT_TRUE(put_device_entries(home.layout(), {{name, marked(home, name, round)}}).has_value());
      });
    }
    for (int i = 0; i < ensurers; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        EXPECT_TRUE(ensure_device_mcp(home.layout(), home.lookup()).has_value());
      });
    }
    for (std::thread& thread : threads)
      thread.join();

    const JsonValue file = home.json();
    EXPECT_EQ(file.value("$schema", ""), kSchemaUrl) << "an ensure was lost";
    EXPECT_FALSE(file["mcp"].contains("keshd-send")) << "an ensure was lost";
    for (const std::string& name : names) {
      EXPECT_EQ(file["mcp"].value(name, JsonValue()),
                quorval::records::to_json_value(marked(home, name, round)))
          << "the put of " << name << " was lost";
    }
  }
}

// The tool lookup may wait for a login shell, so it runs with the file's
// lock released: a put made while it runs goes through at once, and the
// ensure that follows keeps it.
TEST(DeviceMcpConcurrency, TheToolIsLookedUpWithTheFileUnlocked) {
  DeviceHome home;
  IntrospectLookup lookup = home.lookup();
  // Outlives the lookup: a put still waiting for the lock when the lookup
  // gives up finishes once the ensure lets the lock go.
  std::future<bool> put;
  bool put_went_through = false;
  lookup.resolve_binary = [&](const std::optional<std::string>&) {
    put = std::async(std::launch::async, [&] {
      return put_device_entries(home.layout(), {{"playwright", marked(home, "playwright", 7)}}).has_value();
    });
    // Generous: the put needs only the lock. Held by the ensure, it would
    // wait for as long as the lookup does.
    put_went_through = put.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    return std::optional<std::string>(home.tool());
  };
  auto changed = ensure_device_mcp(home.layout(), lookup);
  ASSERT_TRUE(put.valid());
  EXPECT_TRUE(put.get());
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(put_went_through) << "the lookup ran under the device file's lock";
  const JsonValue file = home.json();
  EXPECT_EQ(file["mcp"].value("quorval-introspect", JsonValue()), home.introspect());
  EXPECT_EQ(file["mcp"].value("playwright", JsonValue()),
            quorval::records::to_json_value(marked(home, "playwright", 7)))
      << "the put made during the lookup was lost";
}

}  // namespace
}  // namespace keshd::workspace::device_mcp
