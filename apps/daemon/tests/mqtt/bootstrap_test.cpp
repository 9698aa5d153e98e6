// The broker address bootstrap against a loopback team cloud and a real
// daemon.toml: what reaches the in-memory configuration, what reaches the
// file, and the log lines of every outcome.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend/cloud_api/cloud_fixture.hpp"
#include "config/daemon_config.hpp"
#include "core/error.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "mqtt/bootstrap/bootstrap.hpp"

namespace keshd::mqtt::bootstrap {
namespace {

using backend::cloud_api::testing::CannedResponse;
using backend::cloud_api::testing::CloudTest;
using backend::cloud_api::testing::json;
using keshd::testing::run_awaitable;

// Fragments that pick this module's lines out of the whole log. A new message has to be added
// here, or the tests that compare lines will not see it.
const std::vector<std::string> kMessages = {
    "applied bootstrap mqtt override from cloud api", "bootstrap mqtt fetch failed",
    "cloud api bootstrap returned no MQTT broker",    "no MQTT broker configured",
    "persisted bootstrap broker to daemon.toml",      "could not persist bootstrap broker",
};

// The lines of this module, in order.
std::vector<std::string> bootstrap_lines(const keshd::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    for (const auto& message : kMessages)
      if (line.find(message) != std::string::npos) {
        out.push_back(line);
        // Leaves the inner loop only, so a line that matches several fragments is still taken
        // once.
        break;
      }
  return out;
}

// Follows the more specific warning when the configuration holds no usable address after the
// bootstrap.
const std::string kNoBrokerAtAll =
    "warning no MQTT broker configured (bootstrap fetch failed or invite had no `?broker=`); HTTP/local "
    "control "
    "plane will start and MQTT/collab will retry once a broker is known";

// Joins the scripted cloud from CloudTest to a daemon.toml in the test's home. A test writes the
// file, queues an answer and applies it, then compares the configuration in memory, the file and
// the log.
class BootstrapTest : public CloudTest {
 protected:
  std::filesystem::path daemon_toml = home.keshd_home() / "daemon.toml";
  Layout layout{home.keshd_home()};

  // Writes daemon.toml by hand (a comment shows whether it was rewritten)
  // and loads it as the daemon does.
  config::DaemonConfig write_config(const std::string& mqtt_table) {
    // The [mqtt] table comes last, so the caller's key lines fall into it. The text is kept for
    // comparing with the file later.
    file_text = "# written by hand\n[actor]\nname = \"me\"\n\n[mqtt]\n" + mqtt_table;
    std::filesystem::create_directories(daemon_toml.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before load
    // reads it.
    std::ofstream(daemon_toml, std::ios::trunc) << file_text;
    auto loaded = config::DaemonConfig::load(daemon_toml);
    if (!loaded) throw std::runtime_error("load failed");
    return *loaded;
  }

  // Returns the raw text rather than parsed values, so a rewrite that kept the values but lost the
  // comment would show.
  std::string read_file() const {
    std::ifstream in(daemon_toml);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Queues the answer before the call that fetches it, then runs the bootstrap to its end. The
  // configuration is changed in place.
  void apply(config::DaemonConfig& config, const CannedResponse& answer) {
    script.enqueue_api(answer);
    auto backend = std::make_shared<backend::cloud_api::CloudApiBackend>(make_backend());
    run_awaitable(apply_bootstrap_overrides(backend, config, layout, daemon_toml));
  }

  // What write_config last wrote, and so what the file must still hold when nothing is to be
  // persisted.
  std::string file_text;
};

TEST_F(BootstrapTest, UnusableAnswersChangeNothing) {
  struct Case {
    std::string name;
    std::string mqtt_table;
    CannedResponse answer;
    std::vector<std::string> lines;  // a line ending in "=" is matched as a prefix
  };
  const std::string keep_configured =
      "warning cloud api bootstrap returned no MQTT broker; continuing with the last-known address from "
      "daemon.toml (cloud config may be misconfigured) broker=tcp://old:1883";
  const std::string nothing_known =
      "warning cloud api bootstrap returned no MQTT broker and no last-known address is on disk; MQTT stays "
      "down "
      "until the cloud config is fixed";
  // Ends in "=" because the error text that follows is not fixed here; the comparison below then
  // checks only the start.
  const std::string fetch_failed =
      "warning bootstrap mqtt fetch failed; relying on last-known broker in daemon.toml if present error=";
  // Blank counts as absent on both sides: a configured " \t" is no address, and neither is a
  // received url of blanks, including the wide space U+3000.
  const std::vector<Case> cases = {
      {"fetch fails, no address", "broker_url = \"\"\n", json(500, ""), {fetch_failed, kNoBrokerAtAll}},
      {"fetch fails, address kept", "broker_url = \"tcp://old:1883\"\n", json(500, ""), {fetch_failed}},
      {"fetch fails, blank address",
       "broker_url = \" \\t\"\n",
       json(500, ""),
       {fetch_failed, kNoBrokerAtAll}},
      {"no broker, no address", "broker_url = \"\"\n", json(200, "{}"), {nothing_known, kNoBrokerAtAll}},
      {"no broker, address kept",
       "broker_url = \"tcp://old:1883\"\n",
       json(200, R"({"mqtt":null})"),
       {keep_configured}},
      {"blank url, address kept",
       "broker_url = \"tcp://old:1883\"\nusername = \"u0\"\n",
       json(200, R"({"mqtt":{"url":" \u3000 ","username":"u1","password":"p1"}})"),
       {keep_configured}},
      {"blank url, blank address",
       "broker_url = \"  \"\n",
       json(200, R"({"mqtt":{"url":"  "}})"),
       {nothing_known, kNoBrokerAtAll}},
  };
  for (const auto& c : cases) {
    auto config = write_config(c.mqtt_table);
    const auto before = config;
    // A new capture for each case, so lines from the cases before do not count.
    keshd::testing::LogCapture log;
    apply(config, c.answer);
    // Compares the whole configuration: with a blank url the answer's u1 and p1 are not taken
    // either, and u0 stays.
    EXPECT_EQ(config, before) << c.name;
    EXPECT_EQ(read_file(), file_text) << c.name;
    const auto lines = bootstrap_lines(log);
    // Stops the test on a different count, since the loop below uses one index for both lists.
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name << "\n" << log.text();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.lines[i].ends_with("="))
        EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << c.name << ": " << lines[i];
      else
        EXPECT_EQ(lines[i], c.lines[i]) << c.name;
    }
  }
}

TEST_F(BootstrapTest, ANewAddressIsAppliedAndOnlyItReachesTheFile) {
  auto config = write_config("broker_url = \"tcp://old:1883\"\nusername = \"u0\"\npassword = \"p0\"\n");
  keshd::testing::LogCapture log;
  // The answer names no password, so p0 has to survive while u1 replaces u0 in memory.
  apply(config, json(200, R"({"mqtt":{"url":" mqtts://new.test:8883","username":"u1"}})"));
  EXPECT_EQ(config.mqtt.broker_url, " mqtts://new.test:8883");  // as received
  EXPECT_EQ(config.mqtt.username, "u1");
  EXPECT_EQ(config.mqtt.password, "p0");
  // The log puts quotes around a value with a blank in it, while the plain old address goes
  // without.
  EXPECT_EQ(
      bootstrap_lines(log),
      (std::vector<std::string>{"info applied bootstrap mqtt override from cloud api "
                                "previous_broker=tcp://old:1883 broker=\" mqtts://new.test:8883\"",
                                "info persisted bootstrap broker to daemon.toml as last-known broker=\" "
                                "mqtts://new.test:8883\" path=" +
                                    daemon_toml.string()}));
  // Loaded afresh from disk: the address is new, but the user name is still u0 although memory
  // holds u1.
  auto stored = config::DaemonConfig::load(daemon_toml);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mqtt.broker_url, " mqtts://new.test:8883");
  EXPECT_EQ(stored->mqtt.username, "u0");
  EXPECT_EQ(stored->mqtt.password, "p0");
  EXPECT_EQ(stored->actor.name, "me");
}

TEST_F(BootstrapTest, AnAnswerPasswordStaysInMemory) {
  auto config = write_config("broker_url = \"\"\n");
  keshd::testing::LogCapture log;
  apply(config, json(200, R"({"mqtt":{"url":"tcp://b.test:1883","username":"u1","password":"PW-SECRET"}})"));
  EXPECT_EQ(config.mqtt.password, "PW-SECRET");
  EXPECT_EQ(config.mqtt.broker_url, "tcp://b.test:1883");
  EXPECT_EQ(log.text().find("PW-SECRET"), std::string::npos) << log.text();
  EXPECT_EQ(read_file().find("PW-SECRET"), std::string::npos);
  // Shows that the file was written, so the missing password above is not just the result of no
  // write.
  EXPECT_NE(read_file().find("tcp://b.test:1883"), std::string::npos);
  EXPECT_EQ(
      bootstrap_lines(log).front(),
      "info applied bootstrap mqtt override from cloud api previous_broker=\"\" broker=tcp://b.test:1883");
}

TEST_F(BootstrapTest, TheSameAddressIsAppliedButNotWritten) {
  auto config = write_config("broker_url = \"tcp://old:1883\"\n");
  keshd::testing::LogCapture log;
  apply(config, json(200, R"({"mqtt":{"url":"tcp://old:1883","password":"p1"}})"));
  // An unchanged address does not stop the rest of the answer from being applied.
  EXPECT_EQ(config.mqtt.password, "p1");
  EXPECT_EQ(read_file(), file_text);
  // A single line: with nothing to write, neither the persisted message nor a warning follows.
  EXPECT_EQ(bootstrap_lines(log),
            (std::vector<std::string>{"info applied bootstrap mqtt override from cloud api "
                                      "previous_broker=tcp://old:1883 broker=tcp://old:1883"}));
}

TEST_F(BootstrapTest, AFailedWriteKeepsTheAddressInMemory) {
  auto config = write_config("broker_url = \"\"\n");
  // A daemon.toml in a folder that does not exist cannot be read back.
  const auto elsewhere = home.keshd_home() / "missing" / "daemon.toml";
  keshd::testing::LogCapture log;
  // The steps of apply are spelled out because that helper passes the fixture's own daemon.toml.
  script.enqueue_api(json(200, R"({"mqtt":{"url":"tcp://b.test:1883"}})"));
  auto backend = std::make_shared<backend::cloud_api::CloudApiBackend>(make_backend());
  run_awaitable(apply_bootstrap_overrides(backend, config, layout, elsewhere));
  EXPECT_EQ(config.mqtt.broker_url, "tcp://b.test:1883");
  const auto lines = bootstrap_lines(log);
  // The override is logged first and the failed write second, so the address is in use before
  // persisting is tried.
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_TRUE(
      lines[1].starts_with("warning could not persist bootstrap broker; it stays in-memory only and will be "
                           "lost on restart error="))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" path=" + elsewhere.string())) << lines[1];
  // The failure must not leave behind a new file that holds nothing but the broker.
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

}  // namespace
}  // namespace keshd::mqtt::bootstrap
