#include "runtime/pi_rpc/process/sandbox_profile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "assets/embedded.hpp"
#include "config/daemon_config.hpp"
#include "core/error.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;

class SandboxProfile : public ::testing::Test {
 protected:
  void configure(const std::optional<std::string>& sandbox) {
    auto config = config::DaemonConfig::bootstrap();
    config.agents.pi = config::PiAgentConfig{.sandbox = sandbox};
    ASSERT_TRUE(config.save(layout_.daemon_toml()).has_value());
  }

  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  fs::path builtin_ = temp_.keshd_home() / "cache" / "pi" / "pi-host.sb";
};

TEST_F(SandboxProfile, TheSettingDecides) {
  const fs::path own = temp_.home() / "my profile.sb";
  write_file(own, "(version 1)\n(allow default)\n");
  fs::create_directories(temp_.home() / "a-folder.sb");

  enum class Expect { None, Builtin, Own, Refused };
  struct Case {
    const char* name;
    std::optional<std::string> daemon_toml;  // raw file; nullopt: the setting below
    std::optional<std::string> sandbox;      // nullopt: no key
    Expect expect;
    std::string log;    // the one line logged; empty: nothing
    std::string error;  // Refused: the error's message
  };
  const std::string builtin_log = "info pi host sandbox enabled profile=" + builtin_.string();
  const std::string own_log =
      "info pi host sandbox enabled (profile from config) profile=\"" + own.string() + "\"";
  const std::vector<Case> cases = {
      {"no key", std::nullopt, std::nullopt, Expect::None, ""},
      {"empty", std::nullopt, "", Expect::None, ""},
      {"blanks", std::nullopt, "  \t ", Expect::None, ""},
      {"off", std::nullopt, "off", Expect::None, ""},
      {"OFF with blanks", std::nullopt, " OFF ", Expect::None, ""},
      {"false in mixed case", std::nullopt, "FaLsE", Expect::None, ""},
      {"on", std::nullopt, "on", Expect::Builtin, builtin_log},
      {"ON with blanks", std::nullopt, "  ON\t", Expect::Builtin, builtin_log},
      {"true", std::nullopt, "True", Expect::Builtin, builtin_log},
      {"a profile of the user's", std::nullopt, " " + own.string() + " ", Expect::Own, own_log},
      // A path still switches the sandbox on: its rules are not read, so a
      // missing file is no reason to start unsandboxed.
      {"a missing profile", std::nullopt, "/nonexistent/x.sb", Expect::Refused,
       "warning agents.pi.sandbox profile not found; host not started path=/nonexistent/x.sb",
       "agent error: pi sandbox unavailable: agents.pi.sandbox profile not found: /nonexistent/x.sb"},
      {"a folder", std::nullopt, (temp_.home() / "a-folder.sb").string(), Expect::Refused,
       "warning agents.pi.sandbox profile not found; host not started path=" +
           (temp_.home() / "a-folder.sb").string(),
       "agent error: pi sandbox unavailable: agents.pi.sandbox profile not found: " +
           (temp_.home() / "a-folder.sb").string()},
      {"no daemon.toml", std::string(), std::nullopt, Expect::None, ""},
      {"a daemon.toml that does not load", std::string("[agents.pi]\nsandbox = \"on\"\n"), std::nullopt,
       Expect::None, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(builtin_.parent_path());
    fs::remove(layout_.daemon_toml());
    if (!c.daemon_toml) {
      configure(c.sandbox);
    } else if (!c.daemon_toml->empty()) {
      write_file(layout_.daemon_toml(), *c.daemon_toml);
    }
    keshd::testing::LogCapture logs;
    const auto chosen = sandbox_profile_for(layout_);
    if (c.expect == Expect::Refused) {
      ASSERT_FALSE(chosen.has_value()) << c.name;
      EXPECT_EQ(chosen.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(chosen.has_value()) << c.name << ": " << chosen.error().message();
    }
    const auto profile = chosen.value_or(std::nullopt);
    switch (c.expect) {
      case Expect::None:
        EXPECT_EQ(profile, std::nullopt) << c.name;
        break;
      case Expect::Builtin:
        EXPECT_EQ(profile, std::optional(builtin_)) << c.name;
        EXPECT_EQ(read_file(builtin_), assets::require(kBuiltinProfileAsset)) << c.name;
        break;
      case Expect::Own:
        EXPECT_EQ(profile, std::optional(own)) << c.name;
        break;
      case Expect::Refused:
        break;
    }
    if (c.expect != Expect::Builtin) {
      EXPECT_FALSE(fs::exists(builtin_)) << c.name;
    }
    EXPECT_EQ(logs.lines(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log})
        << c.name;
  }
}

TEST_F(SandboxProfile, TheBuiltInProfileIsRestoredWhenChangedOnDisk) {
  configure("on");
  write_file(builtin_, "(version 1)\n(allow default)\n");
  ASSERT_EQ(sandbox_profile_for(layout_).value(), std::optional(builtin_));
  EXPECT_EQ(read_file(builtin_), assets::require(kBuiltinProfileAsset));
}

// Bubblewrap never reads the profile file, and an agent could once put a
// folder in its place: the sandbox stays on all the same.
TEST_F(SandboxProfile, AProfileThatCannotBeWrittenKeepsTheSandboxOn) {
  configure("on");
  fs::create_directories(builtin_ / "in-the-way");
  keshd::testing::LogCapture logs;
  EXPECT_EQ(sandbox_profile_for(layout_).value(), std::optional(builtin_));
  EXPECT_EQ(logs.count("warning sandbox profile materialize failed; the sandbox stays on error="), 1)
      << logs.text();
  EXPECT_EQ(logs.count("info pi host sandbox enabled profile="), 1) << logs.text();
}

// The built-in profile's rules, in force, in their order; comment lines
// aside.
TEST(BuiltinSandboxProfile, HoldsTheRulesInOrder) {
  const std::vector<std::string> rules = {
      "(version 1)",
      "(deny default)",
      "(allow process-fork)",
      "(allow signal (target self))",
      "(allow process-exec (subpath (param \"NODE_ROOT\")))",
      "(allow sysctl-read)",
      "(allow mach-lookup)",
      "(allow ipc-posix-shm)",
      "(allow file-read* file-map-executable (literal \"/\") (subpath \"/dev\") (subpath \"/usr\") "
      "(subpath \"/System\") (subpath (param \"NODE_ROOT\")))",
      "(allow file-read-metadata)",
      "(allow file-write-data (literal \"/dev/null\"))",
      "(allow file* (subpath (param \"WORKTREE\")))",
      "(allow file-read* (subpath (param \"PI_ROOT\")))",
      "(allow file* (subpath (param \"SESSION_DIR\")))",
      "(allow file* (subpath (param \"PI_ROOT\")))",
      "(allow file-read* file-map-executable (literal (param \"INTROSPECT_BIN\")))",
      "(allow process-exec (literal (param \"INTROSPECT_BIN\")))",
      "(allow file* (subpath (param \"KESHD_RUN\")))",
      "(allow network-outbound (subpath (param \"KESHD_RUN\")))",
      "(allow file* (subpath \"/private/tmp\"))",
      "(allow file* (subpath (param \"TMPDIR\")))",
      "(allow network-outbound)",
      "(allow network-bind (local ip \"localhost:*\"))",
      "(allow system-socket)",
  };
  std::vector<std::string> in_force;
  std::vector<std::string> commented;
  std::istringstream text{std::string(assets::require(kBuiltinProfileAsset))};
  for (std::string line; std::getline(text, line);) {
    if (line.empty()) continue;
    if (line.starts_with(";;")) {
      if (line.starts_with(";; (")) commented.push_back(line);
      continue;
    }
    in_force.push_back(line);
  }
  EXPECT_EQ(in_force, rules);

  // Loosening rules are present but not in force, and ~/.ssh is in no rule.
  const auto commented_mentions = [&](const std::string& needle) {
    for (const auto& line : commented)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  };
  for (const std::string needle : {"/opt/homebrew", "/usr/local/bin", "(subpath \"/bin\")", "GIT_CONFIG"}) {
    EXPECT_TRUE(commented_mentions(needle)) << needle;
  }
  EXPECT_EQ(commented.size(), 8u);
  for (const auto& rule : in_force)
    EXPECT_EQ(rule.find(".ssh"), std::string::npos) << rule;
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::process
