// The toolchain records of the doctor report: Node.js and pi with the MCP
// SDK, read from a throw-away daemon home.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/files.hpp"
#include "quorval/records/json.hpp"
#include "quorval/testing/temp_home.hpp"
#include "toolchain/node_install.hpp"
#include "toolchain/pins.hpp"
#include "toolchain/status.hpp"

namespace keshd::doctor_tests {
using namespace test_files;
namespace {

namespace fs = std::filesystem;

class ToolchainTest : public ::testing::Test {
 protected:
  fs::path keshd_home() const { return home_.keshd_home(); }
  fs::path managed_node() const { return keshd_home() / "cache/node/24.20.0/bin/node"; }
  fs::path pi_root() const { return keshd_home() / "cache/pi/node_modules/@earendil-works/pi-coding-agent"; }

  void fake_node(const fs::path& at, const std::string& version) {
    write_script(at, "echo '" + version + "'\n");
  }
  void configure(const std::string& pi_table) {
    write_file(keshd_home() / "daemon.toml", "[agents.pi]\n" + pi_table);
  }
  void install_pi(const fs::path& root, const std::string& version) {
    write_file(root / "package.json",
               R"({"name": "@earendil-works/pi-coding-agent", "version": ")" + version + "\"}");
  }
  void install_sdk(const std::string& version) {
    write_file(keshd_home() / "cache/pi/node_modules/@modelcontextprotocol/sdk/package.json",
               R"({"name": "@modelcontextprotocol/sdk", "version": ")" + version + "\"}");
  }

  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
};

TEST(PinsTest, TheShippedLockPinsTheToolchain) {
  EXPECT_EQ(toolchain::kPiLockJson.size(), 75u);
  EXPECT_EQ(toolchain::required_node_version(), "24.20.0");
  EXPECT_EQ(toolchain::required_version(), "1.5.0");
  EXPECT_EQ(toolchain::required_mcp_sdk_version(), "1.30.0");
}

TEST(PinsTest, ReadsLocksByTheirRules) {
  auto without_sdk = toolchain::parse_lock(R"({"node": "24.20.0", "version": "1.5.0"})");
  ASSERT_TRUE(without_sdk);
  EXPECT_EQ(without_sdk->mcp_sdk_version, "");
  EXPECT_TRUE(toolchain::parse_lock(R"({"version": "1.5.0", "comment": "x"})"));
  EXPECT_FALSE(toolchain::parse_lock(R"({"node": "24.20.0"})"));
  EXPECT_FALSE(toolchain::parse_lock(R"({"version": "1", "version": "2"})"));
  EXPECT_FALSE(toolchain::parse_lock(R"({"version": "1"} x)"));
}

TEST_F(ToolchainTest, ManagedNodeMustBeExactlyThePin) {
  EXPECT_FALSE(toolchain::node_status(layout_).present);

  fake_node(managed_node(), "v24.20.0");
  auto status = toolchain::node_status(layout_);
  EXPECT_TRUE(status.present);
  EXPECT_EQ(status.version, "24.20.0");
  EXPECT_EQ(status.path, managed_node().string());
  EXPECT_TRUE(status.managed);
  EXPECT_TRUE(status.satisfied);

  fake_node(managed_node(), "v24.20.1");
  EXPECT_FALSE(toolchain::node_status(layout_).satisfied);
}

TEST_F(ToolchainTest, AConfiguredNodeMayBeNewerThanThePin) {
  const fs::path own = home_.home() / "own node/bin/node";
  configure("node = \"  " + own.string() + "  \"\n");
  fake_node(own, "v24.21.0\nextra line");
  auto status = toolchain::node_status(layout_);
  EXPECT_FALSE(status.managed);
  EXPECT_EQ(status.path, own.string());
  EXPECT_EQ(status.version, "24.21.0");
  EXPECT_TRUE(status.satisfied);

  fake_node(own, "v22.19.0");
  EXPECT_FALSE(toolchain::node_status(layout_).satisfied);
}

TEST_F(ToolchainTest, ABlankOverrideOrAnUnreadableConfigMeansManaged) {
  configure("node = \"   \"\n");
  EXPECT_TRUE(toolchain::node_is_managed(layout_));
  write_file(keshd_home() / "daemon.toml", "[agents.pi\nnode = \"/x\"\n");
  EXPECT_TRUE(toolchain::node_is_managed(layout_));
}

TEST_F(ToolchainTest, NothingInstalledReportsThePinsAndNulls) {
  const auto status = toolchain::pi_status(layout_);
  EXPECT_EQ(quorval::records::to_json(status),
            R"({"present":false,"version":null,"path":null,"nodePresent":false,"nodeVersion":null,)"
            R"("nodePath":null,"nodeSatisfied":false,"requiredNodeVersion":"24.20.0","nodeManaged":true,)"
            R"("requiredVersion":"1.5.0","mcpSdkPresent":false,"mcpSdkVersion":null,)"
            R"("requiredMcpSdkVersion":"1.30.0","mcpSdkSatisfied":false,"managed":true,"satisfied":false})");
}

TEST_F(ToolchainTest, ACompleteManagedInstallIsSatisfied) {
  fake_node(managed_node(), "v24.20.0");
  install_pi(pi_root(), "1.5.0");
  install_sdk("1.30.0");
  auto status = toolchain::pi_status(layout_);
  EXPECT_TRUE(status.present);
  EXPECT_EQ(status.version, "1.5.0");
  EXPECT_EQ(status.path, pi_root().string());
  EXPECT_EQ(status.mcp_sdk_version, "1.30.0");
  EXPECT_TRUE(status.node_satisfied);
  EXPECT_TRUE(status.managed);
  EXPECT_TRUE(status.satisfied);

  install_sdk("1.31.0");  // a newer SDK still counts
  EXPECT_TRUE(toolchain::pi_status(layout_).mcp_sdk_satisfied);
  install_sdk("1.29.9");
  EXPECT_FALSE(toolchain::pi_status(layout_).satisfied);
}

TEST_F(ToolchainTest, ManagedPiMustBeExactlyThePinButAConfiguredOneMayBeNewer) {
  fake_node(managed_node(), "v24.20.0");
  install_sdk("1.30.0");
  install_pi(pi_root(), "1.5.1");
  EXPECT_FALSE(toolchain::pi_status(layout_).satisfied);

  const fs::path elsewhere = home_.home() / "dev/pi";
  install_pi(elsewhere, "1.5.1");
  configure("package_root = \"" + elsewhere.string() + "\"\n");
  auto status = toolchain::pi_status(layout_);
  EXPECT_FALSE(status.managed);
  EXPECT_EQ(status.path, elsewhere.string());
  EXPECT_TRUE(status.satisfied);
}

TEST_F(ToolchainTest, APackageOfAnotherNameIsNotPi) {
  write_file(pi_root() / "package.json", R"({"name": "left-pad", "version": "1.5.0"})");
  auto status = toolchain::pi_status(layout_);
  EXPECT_FALSE(status.present);
  EXPECT_EQ(status.path, std::nullopt);

  install_pi(pi_root(), "   ");
  EXPECT_FALSE(toolchain::pi_status(layout_).present);
}

// A FIFO where a manifest or daemon.toml belongs is not read (a read would
// wait for a writer forever): the toolchain reads as not installed, managed.
TEST_F(ToolchainTest, AFifoInAFilesPlaceIsNotWaitedOn) {
  fs::create_directories(pi_root());
  ASSERT_EQ(::mkfifo((pi_root() / "package.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((keshd_home() / "daemon.toml").c_str(), 0600), 0);
  EXPECT_FALSE(toolchain::pi_status(layout_).present);
  EXPECT_TRUE(toolchain::node_is_managed(layout_));
}

}  // namespace
}  // namespace keshd::doctor_tests
