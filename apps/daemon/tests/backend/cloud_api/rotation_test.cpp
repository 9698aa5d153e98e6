// A refresh token that the cloud rotates is used from then on and written
// to backend.toml, unless the file is gone, unreadable or now another claim's.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/cloud_api/shared_state.hpp"
#include "cloud_fixture.hpp"
#include "fakes/files.hpp"
#include "fakes/lock_waiter.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/fileio/edit_lock.hpp"
#include "quorval/fileio/fault.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using namespace testing;

// Contains the word SECRET, which the log check for unreadable files searches for.
const char* const kRotated = "RT-SECRET-ROTATED";

// A refresh answer that brings a new refresh token and an access token expiring 3600 seconds after
// the manual clock's start. The argument is put into the JSON as it is, so it must not contain
// quotes or backslashes.
CannedResponse rotating(const std::string& refresh_token) {
  return json(200, R"({"accessToken":"AT-SECRET-R","refreshToken":")" + refresh_token + R"(","expiresAt":)" +
                       std::to_string(ManualClock::kStartEpoch + 3600) + "}");
}

// Tells a file that was left alone from one that was replaced by a new file with the same bytes.
// Gives 0 when stat fails.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class CloudRotation : public CloudTest {
 protected:
  // A second refresh, to see which refresh token goes out next.
  std::string next_refresh_body(const CloudApiBackend& backend) {
    // With the cached access token dropped, the next call has to refresh, and the body of that
    // request reveals which refresh token the backend holds in memory, whatever the file says.
    backend.invalidate_access_token_cache();
    EXPECT_TRUE(run_awaitable(backend.access_token()));
    return refreshes().back().body;
  }
};

TEST_F(CloudRotation, ARotatedTokenIsUsedAndWrittenOwnerOnly) {
  keshd::testing::LogCapture log;
  CloudApiBackend backend = make_backend();
  script.enqueue_refresh(rotating(kRotated));
  EXPECT_EQ(run_awaitable(backend.access_token()), "AT-SECRET-R");

  // The whole config is compared, so the rewrite has to keep the other fields and change only the
  // refresh token.
  ProviderConfig expected = config;
  expected.refresh_token = kRotated;
  EXPECT_EQ(ProviderConfig::load_from_path(backend_toml), expected);
  EXPECT_EQ(test_files::mode_of(backend_toml), 0600u);
  EXPECT_EQ(next_refresh_body(backend), R"({"refreshToken":"RT-SECRET-ROTATED"})");
  EXPECT_EQ(log.count("warning"), 0) << log.text();
}

TEST_F(CloudRotation, TheSameOrAnEmptyTokenWritesNothing) {
  for (const std::string& answer : std::vector<std::string>{kRefreshToken, ""}) {
    CloudApiBackend backend = make_backend();
    const std::string before = test_files::read_file(backend_toml);
    // Content alone would not show a needless write: replacing the file through a rename gives it
    // a new inode even if the bytes are equal.
    const ino_t inode = inode_of(backend_toml);
    script.enqueue_refresh(rotating(answer));
    ASSERT_TRUE(run_awaitable(backend.access_token()));
    EXPECT_EQ(test_files::read_file(backend_toml), before) << answer;
    EXPECT_EQ(inode_of(backend_toml), inode) << answer;
    // An empty token in the answer must not displace the one in use either, or the next refresh
    // would go out without a token.
    EXPECT_EQ(next_refresh_body(backend), R"({"refreshToken":"RT-SECRET-0"})") << answer;
  }
}

TEST_F(CloudRotation, ARemovedFileIsLeftRemovedAndTheTokenKeptInMemory) {
  keshd::testing::LogCapture log;
  CloudApiBackend backend = make_backend();
  // Removed only after the backend has read its config, so the running backend still has its
  // identity and tokens. The rotation must not bring the file back.
  std::filesystem::remove(backend_toml);
  script.enqueue_refresh(rotating(kRotated));
  ASSERT_TRUE(run_awaitable(backend.access_token()));
  EXPECT_FALSE(std::filesystem::exists(backend_toml));
  EXPECT_EQ(
      log.count("warning skipping rotated refresh_token persistence because backend.toml was removed path=" +
                backend_toml.string()),
      1)
      << log.text();
  EXPECT_EQ(next_refresh_body(backend), R"({"refreshToken":"RT-SECRET-ROTATED"})");
}

TEST_F(CloudRotation, AFileOfAnotherClaimIsLeftAlone) {
  keshd::testing::LogCapture log;
  CloudApiBackend backend = make_backend();
  ProviderConfig other = config;
  other.team_id = "team-2";
  other.actor_id = "actor-2";
  other.refresh_token = "RT-SECRET-OTHER";
  // The file changes hands while the backend goes on running as team-1. Before writing, the
  // rotation has to compare the identity on disk with its own; otherwise it would put its token
  // into the config of team-2.
  ASSERT_TRUE(ProviderConfig::write_backend_toml(backend_toml, other));
  script.enqueue_refresh(rotating(kRotated));
  ASSERT_TRUE(run_awaitable(backend.access_token()));

  EXPECT_EQ(ProviderConfig::load_from_path(backend_toml), other);
  EXPECT_EQ(
      log.count(
          "warning skipping rotated refresh_token persistence because daemon identity was rebound path=" +
          backend_toml.string() +
          " running_team_id=team-1 running_actor_id=actor-1 disk_team_id=team-2 disk_actor_id=actor-2"),
      1)
      << log.text();
  EXPECT_EQ(next_refresh_body(backend), R"({"refreshToken":"RT-SECRET-ROTATED"})");
}

TEST_F(CloudRotation, AnotherBaseUrlIsAnotherClaimToo) {
  CloudApiBackend backend = make_backend();
  ProviderConfig other = config;
  // Team and actor stay equal here, so the URL alone must be enough to make the file count as
  // another claim's.
  other.url = "https://other.quorval.test";
  ASSERT_TRUE(ProviderConfig::write_backend_toml(backend_toml, other));
  script.enqueue_refresh(rotating(kRotated));
  ASSERT_TRUE(run_awaitable(backend.access_token()));
  EXPECT_EQ(ProviderConfig::load_from_path(backend_toml), other);
}

TEST_F(CloudRotation, AnUnreadableFileIsLeftAsItIs) {
  // The first text fails on the type of one value, the second on an unsupported kind. Either way
  // the identity in the file cannot be established, so it is not overwritten.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kind = \"cloud_api\"\n[cloud_api]\nrefresh_token = [\"RT-SECRET-IN-FILE\"]\n",
       "error=\"parse backend.toml: invalid type: sequence, expected a string for key "
       "`cloud_api.refresh_token`"},
      {"kind = \"other\"\n", "error=\"provider config error: unsupported backend kind: other\""},
  };
  for (const auto& [text, error] : cases) {
    keshd::testing::LogCapture log;
    CloudApiBackend backend = make_backend();
    // Written after the backend was made, since the backend starts from a config it can read.
    test_files::write_file(backend_toml, text);
    script.enqueue_refresh(rotating(kRotated));
    ASSERT_TRUE(run_awaitable(backend.access_token()));
    EXPECT_EQ(test_files::read_file(backend_toml), text);
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    const std::string line = log.lines()[0];
    EXPECT_TRUE(line.starts_with(
        "warning skipping rotated refresh_token persistence because backend.toml is unreadable " + error))
        << line;
    EXPECT_TRUE(line.ends_with(" path=" + backend_toml.string())) << line;
    // The first file holds a token at the very place where parsing fails. The error names the key
    // and the type found, and must not quote the value.
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
}

TEST_F(CloudRotation, AFailedWriteIsLoggedAndTheRefreshStillSucceeds) {
  keshd::testing::LogCapture log;
  CloudApiBackend backend = make_backend();
  const std::string before = test_files::read_file(backend_toml);
  script.enqueue_refresh(rotating(kRotated));
  // Declared outside the block so that the result outlives the fault, which must end before the
  // later refresh.
  std::expected<std::string, BackendError> token;
  {
    // The new content takes the place of the old through a rename, so a failure at that step
    // leaves the former file whole. The check on fired() proves that the write got that far.
    quorval::fileio::fault::ScopedFault fault(quorval::fileio::fault::Call::Rename, EIO);
    token = run_awaitable(backend.access_token());
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(token, "AT-SECRET-R");
  EXPECT_EQ(test_files::read_file(backend_toml), before);
  EXPECT_EQ(log.count("warning failed to persist rotated refresh_token; auth may break after restart "
                      "error=\"Input/output error (os error 5)\" path=" +
                      backend_toml.string()),
            1)
      << log.text();
  EXPECT_EQ(next_refresh_body(backend), R"({"refreshToken":"RT-SECRET-ROTATED"})");
}

// A claim (`keshd init`, another program) replaces backend.toml holding its
// edit lock. A refresh that rotates the token meanwhile waits for that lock,
// and does so off the io thread: the io context goes on running (here: the
// claim's own completion) while the write waits. The claim is then what the
// file holds; the rotated token, of the old claim, is not written over it.
TEST_F(CloudRotation, ARotationWaitsForAClaimWithoutHoldingTheIoThread) {
  namespace asio = boost::asio;
  keshd::testing::LogCapture log;
  CloudApiBackend backend = make_backend();
  script.enqueue_refresh(rotating(kRotated));
  ProviderConfig claimed = config;
  claimed.team_id = "team-2";
  claimed.actor_id = "actor-2";
  claimed.refresh_token = "RT-SECRET-CLAIMED";

  // Guards the claim, which is touched both by the thread that runs the io context and by the
  // watchdog.
  std::mutex held_mutex;
  std::optional<quorval::fileio::FileLock> claim;
  {
    // Taken before the refresh is started, so the rotation is bound to find the lock held.
    auto held = quorval::fileio::edit_lock::acquire(backend_toml);
    ASSERT_TRUE(held.has_value());
    claim.emplace(std::move(*held));
  }
  // May be called more than once, as resetting an empty optional does nothing. The claim's
  // coroutine, the watchdog and the end of the test all use it.
  const auto release = [&] {
    const std::lock_guard lock(held_mutex);
    claim.reset();
  };
  const auto released = [&] {
    const std::lock_guard lock(held_mutex);
    return !claim.has_value();
  };
  // The lock file exists once the lock is taken; its inode is what identifies the lock when
  // looking for a waiter.
  struct stat lock_file {};
  ASSERT_EQ(::stat(quorval::fileio::edit_lock::lock_path(backend_toml).c_str(), &lock_file), 0);

  // Should the write wait on the io thread, nothing below runs until the
  // lock goes: this lets it go, late, so that the test ends and fails.
  std::thread watchdog([&] {
    // Ends early, within about 10 ms, once the claim is released, so the 120 seconds are spent
    // only when the test is going to fail.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!released() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release();
  });

  asio::io_context io;
  std::optional<std::expected<std::string, BackendError>> token;
  // An exception is not handled separately: the handler then gets a default-made result holding an
  // empty string, which fails the comparison with AT-SECRET-R below.
  asio::co_spawn(
      io, backend.access_token(),
      [&](std::exception_ptr, std::expected<std::string, BackendError> got) { token = std::move(got); });
  bool claim_done_on_io = false;
  auto finish_claim = [&]() -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Waits until this very process is seen blocked on the lock, and only then finishes the claim.
    // Writing earlier would let the test pass without the rotation ever having waited. Timer waits
    // between the looks leave the io thread free.
    while (!test_locks::waits_for(::getpid(), lock_file.st_ino)) {
      // The watchdog has let the lock go, so claim_done_on_io stays false and the test fails
      // below.
      if (released()) co_return;
      tick.expires_after(std::chrono::milliseconds(2));
      co_await tick.async_wait(asio::use_awaitable);
    }
    // The new claim has to be in the file before the lock goes, because the waiting rotation reads
    // the file as soon as it gets the lock.
    EXPECT_TRUE(ProviderConfig::write_backend_toml(backend_toml, claimed));
    claim_done_on_io = true;
    release();
  };
  asio::co_spawn(io, finish_claim(), asio::detached);
  io.run();
  // Covers the ways out that left the claim held; without it the join would wait for the
  // watchdog's deadline.
  release();
  watchdog.join();

  EXPECT_TRUE(claim_done_on_io) << "the rotated token's write held the io thread";
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "AT-SECRET-R");
  EXPECT_EQ(ProviderConfig::load_from_path(backend_toml), claimed);
  EXPECT_EQ(
      log.count("warning skipping rotated refresh_token persistence because daemon identity was rebound"), 1)
      << log.text();
}

// The same between two processes: the daemon's write (here in a child)
// waits for the claim that holds the lock, then finds the new claim.
TEST_F(CloudRotation, APersistInAnotherProcessWaitsForTheClaimsLock) {
  ProviderConfig claimed = config;
  claimed.team_id = "team-2";
  claimed.refresh_token = "RT-SECRET-CLAIMED";
  std::optional<quorval::fileio::FileLock> claim;
  {
    auto held = quorval::fileio::edit_lock::acquire(backend_toml);
    ASSERT_TRUE(held.has_value());
    claim.emplace(std::move(*held));
  }
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  // The child does nothing but the write and leaves through _exit, so that it runs neither the
  // fixture's teardown nor the remaining tests.
  if (daemon == 0) {
    ::close(claim->fd());  // the claim's lock is not this process's
    persist_refresh_token(config, backend_toml, kRotated);
    ::_exit(0);
  }
  // Returns once the child blocks on the lock file or has ended. Only then is the claim written,
  // which fixes the order of the two writers without a guess at timing.
  const test_locks::Reached reached =
      test_locks::wait_until_blocked_or_ended(daemon, quorval::fileio::edit_lock::lock_path(backend_toml));
  EXPECT_TRUE(reached.waiting) << "the rotated token was written without the lock";
  ASSERT_TRUE(ProviderConfig::write_backend_toml(backend_toml, claimed));
  // Released after the write, so the child wakes to a file that already names team-2 and leaves it
  // alone.
  claim.reset();
  // A child that already ended has its status in reached and is not waited for again.
  if (!reached.exit_status) {
    int status = 0;
    ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(ProviderConfig::load_from_path(backend_toml), claimed);
}

}  // namespace
}  // namespace keshd::backend::cloud_api
