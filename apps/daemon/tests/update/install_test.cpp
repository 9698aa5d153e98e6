#include "update/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/release_channel.hpp"
#include "quorval/fileio/fault.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_tests::block_on;
using update_tests::fake_build;
using update_tests::read_file;
using update_tests::ReleaseChannel;
using update_tests::sha256_hex;
using update_tests::write_file;

TEST(SiblingTest, AppendsTheSuffixToTheFileName) {
  EXPECT_EQ(sibling("/h/bin/keshd", "old"), fs::path("/h/bin/keshd.old"));
  EXPECT_EQ(sibling("keshd", "new"), fs::path("keshd.new"));
}

TEST(SelectAssetTest, NamesTheMissingPlatform) {
  Manifest manifest{.version = "0.4.2", .platforms = {{"macos-x86_64", Asset{}}}};
  EXPECT_EQ(select_asset(manifest, "0.4.2").error().message(), "keshd 0.4.2 has no build for linux-x86_64");
}

struct OriginCase {
  std::string manifest;
  std::string asset;
  bool allowed;
};

void PrintTo(const OriginCase& c, std::ostream* os) {
  *os << c.asset << " from " << c.manifest;
}

class AssetUrlTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(AssetUrlTest, MustShareTheManifestsOrigin) {
  const OriginCase& c = GetParam();
  auto checked = check_asset_url(c.manifest, c.asset);
  EXPECT_EQ(checked.has_value(), c.allowed) << c.asset;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, AssetUrlTest,
    ::testing::Values(OriginCase{"https://r.example.com/beta/keshd/latest.json",
                                 "https://r.example.com/b/keshd", true},
                      OriginCase{"https://r.example.com/m", "https://R.Example.COM/b", true},
                      OriginCase{"http://localhost:8080/m", "http://localhost:8080/b", true},
                      OriginCase{"https://r.example.com/m", "https://cdn.example.com/b", false},
                      OriginCase{"https://r.example.com/m", "https://r.example.com:8443/b", false},
                      OriginCase{"http://localhost:8080/m", "https://localhost:8080/b", false},
                      OriginCase{"https://r.example.com/m", "http://r.example.com/b", false},
                      // Compared as parsed, not as written.
                      OriginCase{"https://r.example.com/m", "https://r.example.com:443/b", true},
                      OriginCase{"http://localhost:8080/m", "http://localhost:1@127.0.0.2:8080/b", false},
                      OriginCase{"http://localhost:8080/m", "http://localhost:8080@127.0.0.2:8080/b", false},
                      OriginCase{"https://r.example.com/m", "https://r.example.com@evil.example/b", false},
                      OriginCase{"https://u@r.example.com/m", "https://u@r.example.com/b", false}));

TEST(AssetUrlTest, ExplainsARefusal) {
  EXPECT_EQ(
      check_asset_url("https://a.example/m", "https://b.example/x").error().message(),
      "the manifest at https://a.example/m points outside its own origin (https://b.example/x); refusing to "
      "install it");
  EXPECT_EQ(check_asset_url("http://a.example/m", "http://a.example/x").error().message(),
            "refusing to fetch http://a.example/x: keshd updates are only fetched over https");
}

TEST(VerifyTest, ChecksSizeAndDigest) {
  const std::string bytes = "binary";
  Asset asset{.url = "https://r/x", .sha256 = "  " + sha256_hex(bytes) + " ", .size = 6};
  for (char& c : asset.sha256)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify(bytes, asset));

  asset.size = 7;
  EXPECT_EQ(verify(bytes, asset).error().message(), "https://r/x: got 6 bytes, the manifest lists 7");
  asset.size = 6;
  asset.sha256 = std::string(64, '0');
  EXPECT_EQ(
      verify(bytes, asset).error().message(),
      "https://r/x: SHA-256 " + sha256_hex(bytes) + " does not match the manifest's " + std::string(64, '0'));
}

TEST(DownloadTest, RefusesImplausibleSizesWithoutARequest) {
  ReleaseChannel channel;
  for (std::uint64_t size : {std::uint64_t{0}, kMaxAssetSize + 1}) {
    auto bytes = block_on(download(Asset{.url = channel.base() + "/x", .sha256 = "", .size = size}));
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), "the manifest lists an implausible size (" + std::to_string(size) +
                                           " bytes) for " + channel.base() + "/x");
  }
  EXPECT_TRUE(channel.server().requests().empty());
}

TEST(DownloadTest, HoldsTheBodyToItsAnnouncedSize) {
  ReleaseChannel channel;
  const std::string build = fake_build("0.4.2");
  channel.set_file("/beta/x", build);
  const std::string url = channel.base() + "/x";

  auto exact = block_on(download(Asset{.url = url, .sha256 = sha256_hex(build), .size = build.size()}));
  ASSERT_TRUE(exact) << exact.error().joined();
  EXPECT_EQ(*exact, build);

  auto longer = block_on(download(Asset{.url = url, .sha256 = sha256_hex(build), .size = build.size() - 1}));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(),
            url + " is larger than the " + std::to_string(build.size() - 1) + " bytes the manifest lists");

  auto shorter = block_on(download(Asset{.url = url, .sha256 = sha256_hex(build), .size = build.size() + 1}));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(), url + ": got " + std::to_string(build.size()) +
                                           " bytes, the manifest lists " + std::to_string(build.size() + 1));

  // Far beyond the announced size: refused while reading.
  channel.set_file("/beta/huge", std::string(200 * 1024, 'x'));
  auto huge = block_on(download(Asset{.url = channel.base() + "/huge", .sha256 = "", .size = 10}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), channel.base() + "/huge is larger than the 10 bytes the manifest lists");

  auto missing = block_on(download(Asset{.url = channel.base() + "/gone", .sha256 = "", .size = 4}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain, (std::vector<std::string>{"download " + channel.base() + "/gone",
                                                             "the server answered 404 Not Found"}));
}

class InstallTest : public ::testing::Test {
 protected:
  fs::path target() const { return home_.keshd_home() / "bin/keshd"; }
  void SetUp() override { fs::create_directories(target().parent_path()); }
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
  quorval::testing::TempHome home_;
};

TEST_F(InstallTest, SwapsTheNewBinaryInAndKeepsThePreviousOne) {
  write_file(target(), "previous");
  write_file(sibling(target(), "old"), "older");
  write_file(sibling(target(), "new"), "left over from an interrupted install");

  ASSERT_TRUE(install(target(), fake_build("v0.4.2"), "0.4.2"));
  EXPECT_EQ(read_file(target()), fake_build("v0.4.2"));
  EXPECT_EQ(mode_of(target()), 0755u);
  EXPECT_EQ(read_file(sibling(target(), "old")), "previous");
  EXPECT_FALSE(fs::exists(sibling(target(), "new")));
}

// The pending boot is recorded while the previous binary is still in place
// and kept by its second name, so a crash at any point leaves a binary and
// never an unwatched build.
TEST_F(InstallTest, TheHookBeforeTheSwapSeesThePreviousBinaryKept) {
  write_file(target(), "previous");
  int calls = 0;
  ASSERT_TRUE(install(target(), fake_build("0.4.2"), "0.4.2", {}, [&] {
    ++calls;
    EXPECT_EQ(read_file(target()), "previous");
    EXPECT_EQ(read_file(sibling(target(), "old")), "previous");
    EXPECT_EQ(read_file(sibling(target(), "new")), fake_build("0.4.2"));
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(read_file(target()), fake_build("0.4.2"));
  EXPECT_EQ(read_file(sibling(target(), "old")), "previous");
}

// A real failure of the final rename: the staged build removes itself while
// it answers the probe, so there is nothing left to move into place.
TEST_F(InstallTest, AFailingFinalRenameLeavesThePreviousBinaryInPlace) {
  write_file(target(), "previous");
  write_file(sibling(target(), "old"), "older");
  const std::string vanishing = "#!/bin/sh\nrm -f -- \"$0\"\necho 'keshd 0.4.2'\n";
  bool hook_ran = false;
  auto installed = install(target(), vanishing, "0.4.2", {}, [&] { hook_ran = true; });
  ASSERT_FALSE(installed);
  EXPECT_TRUE(hook_ran);
  EXPECT_EQ(installed.error().chain,
            (std::vector<std::string>{"move the new binary into " + target().string(),
                                      "No such file or directory (os error 2)"}));
  EXPECT_EQ(read_file(target()), "previous");
  EXPECT_FALSE(fs::exists(sibling(target(), "new")));
}

TEST_F(InstallTest, WithoutAPreviousBinaryNothingIsKept) {
  ASSERT_TRUE(install(target(), fake_build("0.4.2"), "v0.4.2"));
  EXPECT_EQ(read_file(target()), fake_build("0.4.2"));
  EXPECT_FALSE(fs::exists(sibling(target(), "old")));
}

TEST_F(InstallTest, ABuildThatDoesNotRunAsTheVersionIsRemoved) {
  write_file(target(), "previous");
  struct Case {
    std::string build;
    std::string message;
  };
  const std::string staged = sibling(target(), "new").string();
  for (const Case& c : {
           Case{"#!/bin/sh\necho 'keshd 0.4.2'\nexit 1\n",
                "the downloaded keshd does not run as 0.4.2: `--version` exited exit status 1 with \"keshd "
                "0.4.2\""},
           Case{"#!/bin/sh\nprintf 'keshd 0.4.3\\n\\tbuilt \"today\"'\n",
                "the downloaded keshd does not run as 0.4.2: `--version` exited exit status 0 with "
                "\"keshd 0.4.3\\n\\tbuilt \\\"today\\\"\""},
           Case{"#!/bin/sh\nkill -9 $$\n",
                "the downloaded keshd does not run as 0.4.2: `--version` exited signal 9 (Killed) with \"\""},
       }) {
    auto installed = install(target(), c.build, "0.4.2");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), c.message);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(read_file(target()), "previous");
  }
}

TEST_F(InstallTest, ABuildThatNeverExitsIsKilledAtTheDeadline) {
  auto installed = install(target(), "#!/bin/sh\nexec sleep 60\n", "0.4.2",
                           ProbeLimits{.deadline = 1s, .poll_interval = 20ms});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            sibling(target(), "new").string() + " --version did not exit within 1s");
  EXPECT_FALSE(fs::exists(sibling(target(), "new")));
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(InstallTest, AFileThatCannotBeStagedLeavesTheTargetAlone) {
  write_file(target(), "previous");
  fs::create_directories(sibling(target(), "new") / "in the way");
  auto installed = install(target(), fake_build("0.4.2"), "0.4.2");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "create " + sibling(target(), "new").string());
  EXPECT_EQ(read_file(target()), "previous");
}

// A staged build that cannot be written whole or flushed is never run or
// swapped in; the error names the step and the system's reason.
TEST_F(InstallTest, AFailingWriteOrFlushLeavesTheTargetAlone) {
  namespace fault = quorval::fileio::fault;
  write_file(target(), "previous");
  for (const fault::Call call : {fault::Call::Write, fault::Call::Fsync}) {
    fault::ScopedFault failing(call, ENOSPC);
    auto installed = install(target(), fake_build("0.4.2"), "0.4.2");
    ASSERT_FALSE(installed);
    EXPECT_TRUE(failing.fired());
    EXPECT_EQ(installed.error().chain, (std::vector<std::string>{"write " + sibling(target(), "new").string(),
                                                                 "No space left on device (os error 28)"}));
    EXPECT_EQ(read_file(target()), "previous");
    EXPECT_FALSE(fs::exists(sibling(target(), "old")));
  }
}

}  // namespace
}  // namespace keshd::update
