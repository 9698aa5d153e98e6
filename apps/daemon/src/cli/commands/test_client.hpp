#pragma once

// `keshd test-client`: simulates an iOS client against the broker, for testing.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/command_spec.hpp"

namespace keshd::cli {

struct TestClientAction {
  struct Watch {};
  struct StartAgent {
    std::string worktree;
    std::string prompt;
  };
  struct Announce {
    std::string token;
  };
  struct E2e {
    std::string token;
    std::string worktree;
    std::string prompt;
  };
  std::variant<Watch, StartAgent, Announce, E2e> action;
};

}  // namespace keshd::cli

namespace keshd::cli::commands {

struct TestClient {
  std::optional<std::filesystem::path> config;
  TestClientAction action;
};

extern const CommandSpec test_client_command;

}  // namespace keshd::cli::commands
