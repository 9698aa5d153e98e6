#pragma once

// The real agent host for a test: the pinned Node.js running the host script
// keshd carries, against the real coding-agent package, with the agent's own
// configuration directory in a temporary home. Its one model provider,
// "fake", is a loopback model server the test scripts.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assets/embedded.hpp"
#include "fakes/files.hpp"
#include "fakes/pi_toolchain.hpp"
#include "quorval/testing/fake_model_server.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/pi_rpc/host_driver.hpp"

namespace keshd::testing {

class HostFixture : public ::testing::Test {
 protected:
  // The toolchain lives in the real home's cache: it is looked up before a
  // test's temporary home takes HOME over, or each test would install it
  // anew.
  static void SetUpTestSuite() { pi_toolchain(); }

  void SetUp() override {
    std::string failure;
    toolchain_ = pi_toolchain(&failure);
    ASSERT_TRUE(failure.empty()) << failure;
    auto server = quorval::testing::FakeModelServer::start();
    ASSERT_TRUE(server.has_value()) << server.error().message;
    server_ = std::make_unique<quorval::testing::FakeModelServer>(std::move(*server));
    std::filesystem::create_directories(worktree_);
    test_files::write_file(script_, std::string(assets::require("pi/host.mjs")));
    test_files::write_file(models_path(), models_json());
    test_files::write_file(agent_dir_ / "settings.json",
                           R"({"defaultProvider":"fake","defaultModel":"fake-model"})");
  }

  // The agent's custom-model file as the tests start it: the fake provider
  // and a top-level key that every edit must keep.
  std::string models_json() const {
    return R"({
  "$schema": "https://pi.dev/schemas/models.schema.json",
  "providers": {
    "fake": {
      "name": "Fake Model Service",
      "baseUrl": ")" +
           server_->base_url() + R"(",
      "api": "openai-completions",
      "apiKey": "fake-key",
      "models": [{"id": "fake-model", "name": "Fake Model"}]
    }
  }
}
)";
  }

  std::filesystem::path models_path() const { return agent_dir_ / "models.json"; }

  std::vector<std::string> host_argv(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv{toolchain_.node().string(),
                                  script_.string(),
                                  "--pi-package",
                                  toolchain_.package_root().string(),
                                  "--cwd",
                                  worktree_.string(),
                                  "--session-dir",
                                  sessions_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  HostProcess::Env host_env() const {
    return {{"HOME", temp_.home().string()},
            {"PI_CODING_AGENT_DIR", agent_dir_.string()},
            {"PI_OFFLINE", "1"},
            {"PI_SKIP_VERSION_CHECK", "1"},
            {"ANTHROPIC_API_KEY", std::nullopt},
            {"OPENAI_API_KEY", std::nullopt}};
  }

  // A started host that has announced itself; null (and a failure) when it
  // did not.
  std::unique_ptr<HostProcess> launch(const std::vector<std::string>& extra = {}) {
    auto host = HostProcess::start(host_argv(extra), host_env());
    if (!host) {
      ADD_FAILURE() << host.error();
      return nullptr;
    }
    if (!(*host)->wait_for(of_type("host_ready"))) {
      ADD_FAILURE() << "no host_ready; stderr:\n" << (*host)->err();
      return nullptr;
    }
    return std::move(*host);
  }

  // The data of a successful response to `command`; a failure otherwise.
  static Json ok(HostProcess& host, Json command) {
    const std::string type = command.value("type", "");
    Json response = host.request(std::move(command));
    if (!response.is_object()) response = Json::object();  // no answer within the guard
    EXPECT_EQ(response.value("success", false), true) << type << ": " << response.dump() << "\nstderr:\n"
                                                      << host.err();
    return response.value("data", Json::object());
  }

  // The error text of a failed response to `command`.
  static std::string error_of(HostProcess& host, Json command) {
    Json response = host.request(std::move(command));
    if (!response.is_object()) response = Json::object();  // no answer within the guard
    EXPECT_EQ(response.value("success", true), false) << response.dump();
    return response.value("error", "");
  }

  static std::string new_session(HostProcess& host) {
    return ok(host, {{"type", "new_session"}}).value("sessionId", "");
  }

  quorval::testing::TempHome temp_;
  PiToolchain toolchain_;
  std::unique_ptr<quorval::testing::FakeModelServer> server_;
  std::filesystem::path agent_dir_ = temp_.home() / "agent";
  std::filesystem::path worktree_ = temp_.home() / "worktree";
  std::filesystem::path sessions_ = temp_.home() / "sessions";
  std::filesystem::path script_ = temp_.home() / "cache" / "pi" / "host" / "host.mjs";
};

}  // namespace keshd::testing
