// The process commands as a user meets them: the real keshd program, run
// against a throw-away home.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <utility>
#include <thread>

#include "config/daemon_config.hpp"
#include "daemon/lock.hpp"
#include "fakes/fake_systemctl.hpp"
#include "fakes/files.hpp"
#include "http/server/http_server_fixture.hpp"
#include "quorval/testing/files.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"
#include "quorval/types/version.hpp"

namespace keshd::daemon_tests {
using namespace test_files;
using testing::FakeSystemctl;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keshd::daemon::DaemonLockGuard;
using quorval::testing::Child;
using quorval::testing::RunResult;

RunResult keshd(const std::vector<std::string>& args, const quorval::testing::RunOptions& options = {}) {
  std::vector<std::string> argv{KESHD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return quorval::testing::run(argv, options);
}

// True once the process handles `sig` itself (its SigCgt mask in /proc).
bool catches(pid_t pid, int sig) {
  std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
  }
  return false;
}

class KeshdTest : public ::testing::Test {
 protected:
  fs::path run_dir() const { return home_.keshd_home() / "run"; }
  fs::path pid_file() const { return run_dir() / "keshd.pid"; }
  fs::path lock_file() const { return run_dir() / "keshd.lock"; }

  // A running `keshd start`, once it has written its pid file and is ready to
  // shut down on a signal.
  Child start_daemon(std::vector<std::string> extra = {}, const fs::path& program = KESHD_BINARY) {
    std::vector<std::string> argv{program.string(), "start"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return start_daemon_with(argv);
  }

  // As start_daemon, with the whole command line (one that ends up running
  // `keshd start` in the process it starts).
  Child start_daemon_with(const std::vector<std::string>& argv) {
    Child daemon = Child::spawn(argv);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Up once it catches the signals and listens on its control socket.
      if (fs::exists(pid_file()) && catches(daemon.pid(), SIGTERM) && catches(daemon.pid(), SIGINT) &&
          fs::is_socket(run_dir() / "keshd.sock"))
        return daemon;
      if (!daemon.running()) break;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "keshd start did not come up: " << daemon.out() << daemon.err();
    return daemon;
  }

  bool lock_is_free() const {
    return keshd::daemon::acquire_daemon_lock_at(lock_file(), std::chrono::milliseconds(0)).has_value();
  }

  quorval::testing::TempHome home_;
};

// A stand-in run-time file, unless the daemon already made the real one (its
// runtime-context socket cannot be written over).
void plant_run_file(const fs::path& path) {
  if (fs::is_socket(fs::symlink_status(path))) return;
  try {
    write_file(path, "x");
  } catch (...) {
    if (!fs::is_socket(fs::symlink_status(path))) throw;
  }
}

TEST_F(KeshdTest, StartRunsUntilStopAndCleansUp) {
  Child daemon = start_daemon();
  EXPECT_EQ(read_file(pid_file()), std::to_string(daemon.pid()));
  EXPECT_EQ(mode_of(pid_file()), 0644u);
  EXPECT_EQ(mode_of(lock_file()), after_umask(0666));
  EXPECT_FALSE(lock_is_free());

  auto status = keshd({"status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "keshd: running (pid " + std::to_string(daemon.pid()) + ")\n");

  // Run-time files the server owns besides its control socket; the daemon
  // and stop clear them all. The HTTP token stays for the next start.
  for (const char* name : {"runtime-context.sock", "keshd.http.port"}) {
    plant_run_file(run_dir() / name);
  }
  auto stop = keshd({"stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out,
            "keshd: sending SIGTERM to pid " + std::to_string(daemon.pid()) + "…\nkeshd: stopped.\n");
  EXPECT_EQ(stop.err, "");

  auto ended = daemon.wait(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  EXPECT_EQ(ended->out + ended->err, "");
  for (const char* name : {"keshd.pid", "keshd.sock", "runtime-context.sock", "keshd.http.port"}) {
    EXPECT_FALSE(fs::exists(run_dir() / name)) << name;
  }
  EXPECT_TRUE(fs::exists(run_dir() / "keshd.http.token"));
  EXPECT_TRUE(fs::exists(lock_file()));
  EXPECT_TRUE(lock_is_free());

  // The daemon logged its shutdown to its own log file: unclaimed, it was
  // still waiting for a team.
  const std::string log = read_file(home_.keshd_home() / "logs" / "keshd.log");
  EXPECT_NE(log.find(" info keshd::daemon::server: shutdown signal received while awaiting team_id\n"),
            std::string::npos)
      << log;

  EXPECT_EQ(keshd({"status"}).out, "keshd: not running (no pidfile at " + pid_file().string() + ").\n");
}

// The soft and hard limits on open files of a running process, from
// /proc/<pid>/limits ("Max open files  1024  524288  files").
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::istringstream limits(read_file(fs::path("/proc") / std::to_string(pid) / "limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(KeshdTest, StartRaisesTheSoftOpenFileLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // The shell lowers the soft limit it hands down, as a login shell might.
  Child daemon = start_daemon_with({"/bin/sh", "-c", "ulimit -S -n 256 && exec \"$0\" start", KESHD_BINARY});
  const std::string hard = std::to_string(own.rlim_max);
  EXPECT_EQ(open_file_limits(daemon.pid()), std::pair(hard, hard));
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(10s).has_value());
}

TEST_F(KeshdTest, SecondStartWaitsThenFailsWithoutTouchingThePidFile) {
  Child first = start_daemon();
  const std::string pid_before = read_file(pid_file());

  const auto started = std::chrono::steady_clock::now();
  auto second = keshd({"start"}, {.env = {{"KESHD_LOCK_WAIT_SECS", " 1 "}}});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Error: keshd is already running (lock held at " + lock_file().string() +
                            "). Use `keshd status` or `keshd stop`.\n");
  EXPECT_EQ(read_file(pid_file()), pid_before);
  EXPECT_TRUE(first.running());
}

TEST_F(KeshdTest, SignalsEndTheDaemonCleanly) {
  for (const int sig : {SIGTERM, SIGINT}) {
    // --daemonize is accepted and changes nothing: the daemon stays in the foreground.
    Child daemon = start_daemon({"--daemonize"});
    daemon.signal(sig);
    auto ended = daemon.wait(10s);
    ASSERT_TRUE(ended.has_value()) << sig;
    EXPECT_EQ(ended->exit_code, 0) << sig;
    EXPECT_FALSE(fs::exists(pid_file())) << sig;
    EXPECT_TRUE(lock_is_free()) << sig;
  }
}

TEST_F(KeshdTest, StartBootstrapsAMissingConfigOwnerOnly) {
  const fs::path config = home_.keshd_home() / "daemon.toml";
  ASSERT_FALSE(fs::exists(config));
  Child daemon = start_daemon();
  EXPECT_TRUE(fs::exists(config));
  EXPECT_EQ(mode_of(config), 0600u);
  // The home tree is prepared before the server runs.
  for (const char* dir : {"run", "logs", "cache", "teams"})
    EXPECT_TRUE(fs::is_directory(home_.keshd_home() / dir));
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(10s).has_value());
}

// A home that has started before: the one-time removal of the old layout
// (which takes daemon.toml too) is marked done.
void mark_v1_purged(const fs::path& keshd_home) {
  write_file(keshd_home / "teams" / ".v1-purged", "v1 layout removed\n");
}

// Whatever umask the daemon starts under, what it creates is owner-only.
TEST_F(KeshdTest, StartMakesTheHomeAndItsLogOwnerOnly) {
  const mode_t before = ::umask(0);
  Child daemon = start_daemon();
  ::umask(before);
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(10s).has_value());
  const fs::path home = home_.keshd_home();
  for (const fs::path& dir : {home, home / "logs", home / "run", home / "teams"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(home / "logs" / "keshd.log"), 0600u);
}

// The HTTP API's root token survives a restart: a local client that read it
// once keeps its access. Stopping removes only the port file.
TEST_F(KeshdTest, TheHttpRootTokenIsKeptAcrossRestarts) {
  const fs::path token_file = run_dir() / "keshd.http.token";
  const fs::path port_file = run_dir() / "keshd.http.port";
  // The HTTP API answers the token exchange for the root token only.
  const auto exchange = [](std::uint16_t port, const std::string& token) {
    return http::server::testing::call(port, "POST", "/v1/auth/exchange",
                                       {"Authorization: Bearer " + token, "Content-Type: application/json"},
                                       std::string(R"({"scopes":["workspace:read"]})"))
        .status;
  };
  const auto published_port = [&]() -> std::uint16_t {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_file(port_file);
      if (!text.empty() && text.back() == '\n') return static_cast<std::uint16_t>(std::stoul(text));
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no port file";
    return 0;
  };

  Child first = start_daemon();
  const std::uint16_t port = published_port();
  const std::string token = read_file(token_file);
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(mode_of(token_file), 0600u);
  EXPECT_EQ(mode_of(run_dir()), 0700u);
  EXPECT_EQ(exchange(port, token), 200u);
  first.signal(SIGTERM);
  ASSERT_TRUE(first.wait(10s).has_value());
  EXPECT_EQ(read_file(token_file), token);
  EXPECT_FALSE(fs::exists(port_file));

  Child second = start_daemon();
  const std::uint16_t again = published_port();
  EXPECT_EQ(read_file(token_file), token);
  EXPECT_EQ(exchange(again, token), 200u) << "the token read before the restart is refused";
  EXPECT_EQ(exchange(again, token + "x"), 401u);
  second.signal(SIGTERM);
  ASSERT_TRUE(second.wait(10s).has_value());
}

// A home that an older build left open (0755 folders, 0644 logs) is made
// owner-only at start; cache/ keeps its mode.
TEST_F(KeshdTest, StartTightensAHomeLeftOpenBefore) {
  const fs::path home = home_.keshd_home();
  mark_v1_purged(home);
  for (const char* dir : {"logs", "run", "teams", "cache"})
    fs::create_directories(home / dir);
  write_file(home / "logs" / "keshd.log", "old\n");
  write_file(home / "logs" / "keshd.log.1", "older\n");
  for (const fs::path& dir : {home, home / "logs", home / "run", home / "teams", home / "cache"})
    set_mode(dir, 0755);
  set_mode(home / "logs" / "keshd.log", 0644);
  set_mode(home / "logs" / "keshd.log.1", 0644);

  Child daemon = start_daemon();
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(10s).has_value());
  for (const fs::path& dir : {home, home / "logs", home / "run", home / "teams"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(home / "cache"), 0755u);
  EXPECT_EQ(mode_of(home / "logs" / "keshd.log"), 0600u);
  EXPECT_EQ(mode_of(home / "logs" / "keshd.log.1"), 0600u);
}

// daemon.toml and team.toml that others may write are made owner-only at
// start, each change logged; an owner-only or merely readable one is left.
TEST_F(KeshdTest, StartTightensConfigFilesOthersCanWrite) {
  const fs::path home = home_.keshd_home();
  mark_v1_purged(home);
  config::DaemonConfig config = config::DaemonConfig::bootstrap();
  config.active_team = "t1";
  ASSERT_TRUE(config.save(home / "daemon.toml").has_value());
  set_mode(home / "daemon.toml", 0666);
  const fs::path team = home / "teams" / "t1" / "state" / "team.toml";
  write_file(team, "");
  set_mode(team, 0620);
  const fs::path readable = home / "teams" / "t2" / "state" / "team.toml";
  write_file(readable, "");
  set_mode(readable, 0644);

  Child daemon = start_daemon();
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(10s).has_value());
  EXPECT_EQ(mode_of(home / "daemon.toml"), 0600u);
  EXPECT_EQ(mode_of(team), 0600u);
  EXPECT_EQ(mode_of(readable), 0644u);
  const std::string log = read_file(home / "logs" / "keshd.log");
  for (const fs::path& path : {home / "daemon.toml", team}) {
    EXPECT_NE(log.find("config file was writable by others; made it owner-only path=" + path.string()),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(log.find(readable.string()), std::string::npos) << log;
}

TEST_F(KeshdTest, UnparsableConfigEndsStartAndRemovesThePidFile) {
  mark_v1_purged(home_.keshd_home());
  write_file(home_.keshd_home() / "daemon.toml", "this is = = not toml\n");
  auto start = keshd({"start"});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_TRUE(start.err.starts_with("Error: ")) << start.err;
  EXPECT_NE(start.err.find("daemon.toml"), std::string::npos) << start.err;
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_TRUE(lock_is_free());
}

TEST_F(KeshdTest, UnreadableTeamFileOnlyWarns) {
  mark_v1_purged(home_.keshd_home());
  config::DaemonConfig config = config::DaemonConfig::bootstrap();
  config.active_team = "t1";
  ASSERT_TRUE(config.save(home_.keshd_home() / "daemon.toml").has_value());
  write_file(home_.keshd_home() / "teams" / "t1" / "state" / "team.toml", "[channels\n");
  Child daemon = start_daemon();
  daemon.signal(SIGTERM);
  auto ended = daemon.wait(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  const std::string log = read_file(home_.keshd_home() / "logs" / "keshd.log");
  EXPECT_NE(log.find("team.toml unreadable; running with default team config"), std::string::npos) << log;
}

TEST_F(KeshdTest, StartOfAnUpdateThatNeverStayedUpRestoresThePreviousBuild) {
  // The standalone install: this very program at <home>/bin/keshd.
  const fs::path bin = home_.keshd_home() / "bin";
  fs::create_directories(bin);
  const quorval::testing::ProgramCopy program(KESHD_BINARY, bin / "keshd");
  write_script(bin / "keshd.old", "echo previous build\n");
  write_file(bin / "update-state.json", "{\"pending\":{\"from_version\":\"1.0.0\",\"to_version\":\"" +
                                            std::string(quorval::types::kVersion) +
                                            "\",\"boot_attempts\":3}}");
  auto start = quorval::testing::run({(bin / "keshd").string(), "start"});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.err, "Error: keshd " + std::string(quorval::types::kVersion) +
                           " never stayed up after an update; restored 1.0.0\n");
  EXPECT_EQ(read_file(bin / "keshd"), "#!/bin/sh\necho previous build\n");
  EXPECT_TRUE(fs::exists(bin / "keshd.failed"));
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_TRUE(lock_is_free());
}

TEST_F(KeshdTest, StartFailsWhenTheRunDirectoryCannotBeMade) {
  write_file(run_dir(), "a file where the run directory should be");
  auto start = keshd({"start"});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_TRUE(start.err.starts_with("Error: ")) << start.err;
  EXPECT_NE(start.err.find("(os error "), std::string::npos) << start.err;
}

TEST_F(KeshdTest, StatusReportsAndClearsAStalePidFile) {
  write_file(pid_file(), "2147483647\n");
  auto status = keshd({"status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out,
            "keshd: stale pidfile — recorded pid 2147483647 is not alive.\n"
            "       Removing " +
                pid_file().string() + ".\n");
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_EQ(keshd({"status"}).out, "keshd: not running (no pidfile at " + pid_file().string() + ").\n");
}

TEST_F(KeshdTest, StopWithNothingRunningClearsRunTimeFiles) {
  write_file(run_dir() / "keshd.sock", "x");
  auto stop = keshd({"stop"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "keshd: not running (no pidfile).\n");
  EXPECT_FALSE(fs::exists(run_dir() / "keshd.sock"));

  write_file(pid_file(), "2147483647");
  write_file(run_dir() / "keshd.http.port", "4242");
  stop = keshd({"stop"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "keshd: recorded pid 2147483647 is not alive; clearing stale state.\n");
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_FALSE(fs::exists(run_dir() / "keshd.http.port"));
}

// Asking about a home that was never set up creates nothing in it.
TEST_F(KeshdTest, StatusAndStopOfAMissingHomeCreateNothing) {
  const fs::path missing = home_.home() / "never-started";
  const quorval::testing::RunOptions there{.env = {{"KESHD_HOME", missing.string()}}};
  EXPECT_EQ(keshd({"status"}, there).out,
            "keshd: not running (no pidfile at " + (missing / "run" / "keshd.pid").string() + ").\n");
  auto stop = keshd({"stop"}, there);
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "keshd: not running (no pidfile).\n");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(KeshdTest, GarbledPidFileIsAnErrorAndStays) {
  write_file(pid_file(), "not-a-pid");
  for (const char* command : {"status", "stop"}) {
    auto result = keshd({command});
    EXPECT_EQ(result.exit_code, 1) << command;
    EXPECT_EQ(result.out, "") << command;
    EXPECT_EQ(result.err, "Error: bad pid in " + pid_file().string() + ": invalid digit found in string\n")
        << command;
    EXPECT_TRUE(fs::exists(pid_file())) << command;
  }
}

TEST_F(KeshdTest, StopNeverSignalsAProcessThatIsNotKeshd) {
  // The recorded number now belongs to some other program of this user.
  Child other = Child::spawn({"sleep", "60"});
  write_file(pid_file(), std::to_string(other.pid()));
  auto stop = keshd({"stop"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out,
            "keshd: recorded pid " + std::to_string(other.pid()) + " is not alive; clearing stale state.\n");
  EXPECT_FALSE(fs::exists(pid_file()));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(other.running());
}

TEST_F(KeshdTest, StopForceKillsADaemonThatIgnoresSigterm) {
  // A stand-in daemon named keshd that ignores SIGTERM, leads its process
  // group and has a second process in it; its pid is the group's id.
  const fs::path fake = home_.home() / "stuck" / "keshd";
  fs::create_directories(fake.parent_path());
  fs::copy_file("/bin/sleep", fake);
  const fs::path member_pid = home_.home() / "member.pid";
  // It holds the home's lock, as a daemon does.
  fs::create_directories(run_dir());
  Child stuck = Child::spawn({"/bin/sh", "-c",
                              "trap '' TERM; exec 9<>\"" + lock_file().string() + "\"; flock -x 9; \"" +
                                  fake.string() + "\" 61 & echo $! > \"" + member_pid.string() +
                                  "\"; exec \"" + fake.string() + "\" 60"});
  for (int i = 0; i < 500 && (read_file(member_pid).empty() ||
                              !fs::exists("/proc/" + std::to_string(stuck.pid()) + "/exe") ||
                              fs::read_symlink("/proc/" + std::to_string(stuck.pid()) + "/exe") != fake);
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const pid_t member = std::stoi(read_file(member_pid));
  ASSERT_FALSE(lock_is_free());
  write_file(pid_file(), std::to_string(stuck.pid()));

  auto stop = keshd({"stop"});
  const std::string pid = std::to_string(stuck.pid());
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "keshd: sending SIGTERM to pid " + pid +
                          "…\n"
                          "keshd: still running after 3s; force-stopping daemon…\n"
                          "keshd: SIGKILL process group " +
                          pid +
                          "…\n"
                          "keshd: force-stopped.\n");
  auto ended = stuck.wait(5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  // The other member of the group went too (it is reparented, so only /proc can tell).
  bool member_gone = false;
  for (int i = 0; i < 200 && !member_gone; ++i) {
    const std::string stat = read_file("/proc/" + std::to_string(member) + "/stat");
    member_gone = stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
    if (!member_gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(member_gone);
  EXPECT_FALSE(fs::exists(pid_file()));
}

// An update renames the running program to keshd.old: the daemon still holds
// its home's lock, so it is still the daemon, and stop ends it.
TEST_F(KeshdTest, StopEndsADaemonWhoseProgramWasRenamed) {
  const fs::path bin = home_.home() / "install";
  fs::create_directories(bin);
  const quorval::testing::ProgramCopy program(KESHD_BINARY, bin / "keshd");
  Child daemon = start_daemon({}, bin / "keshd");
  fs::rename(bin / "keshd", bin / "keshd.old");
  write_file(run_dir() / "keshd.http.port", "4242");

  auto stop = keshd({"stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out,
            "keshd: sending SIGTERM to pid " + std::to_string(daemon.pid()) + "…\nkeshd: stopped.\n");
  auto ended = daemon.wait(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  EXPECT_FALSE(fs::exists(run_dir() / "keshd.http.port"));
  EXPECT_TRUE(lock_is_free());
}

// Home B's pid file names home A's running daemon; B's lock is free, so B
// has no daemon: its stale files go and A's daemon is left alone.
TEST_F(KeshdTest, StopInAnotherHomeNeverSignalsThisHomesDaemon) {
  Child daemon = start_daemon();
  const fs::path other_home = home_.home() / "other-home";
  const fs::path other_run = other_home / "run";
  write_file(other_run / "keshd.pid", std::to_string(daemon.pid()));
  for (const char* name : {"keshd.sock", "runtime-context.sock", "keshd.http.port"})
    write_file(other_run / name, "x");

  const quorval::testing::RunOptions in_other_home{.env = {{"KESHD_HOME", other_home.string()}}};
  auto status = keshd({"status"}, in_other_home);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "keshd: stale pidfile — recorded pid " + std::to_string(daemon.pid()) +
                            " is not alive.\n       Removing " + (other_run / "keshd.pid").string() + ".\n");
  write_file(other_run / "keshd.pid", std::to_string(daemon.pid()));
  auto stop = keshd({"stop"}, in_other_home);
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out,
            "keshd: recorded pid " + std::to_string(daemon.pid()) + " is not alive; clearing stale state.\n");
  for (const char* name : {"keshd.pid", "keshd.sock", "runtime-context.sock", "keshd.http.port"})
    EXPECT_FALSE(fs::exists(other_run / name)) << name;

  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(read_file(pid_file()), std::to_string(daemon.pid()));
  EXPECT_EQ(keshd({"status"}).out, "keshd: running (pid " + std::to_string(daemon.pid()) + ")\n");
}

// Without a pid file stop cannot tell whom to signal, but the held lock says a
// daemon runs: the files it uses stay.
TEST_F(KeshdTest, StopWithoutAPidFileLeavesARunningDaemonsFilesAlone) {
  Child daemon = start_daemon();
  fs::remove(pid_file());
  for (const char* name : {"runtime-context.sock", "keshd.http.port"})
    plant_run_file(run_dir() / name);

  auto status = keshd({"status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "keshd: running (lock held at " + lock_file().string() + "), but " +
                            pid_file().string() + " does not name it.\n");
  auto stop = keshd({"stop"});
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "Error: keshd is running (lock held at " + lock_file().string() + ") but " +
                          pid_file().string() + " does not name it; nothing was stopped.\n");
  for (const char* name : {"keshd.sock", "runtime-context.sock", "keshd.http.port"})
    EXPECT_TRUE(fs::exists(run_dir() / name)) << name;
  EXPECT_TRUE(daemon.running());
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(10s).has_value());
}

// The held lock says a daemon runs, but the pid file names some other live
// process of this user (one without the home's lock file open): stop signals
// nothing and removes nothing.
TEST_F(KeshdTest, StopNeverSignalsAPidFileNumberThatIsNotTheLockHolder) {
  fs::create_directories(run_dir());
  const fs::path locked = home_.home() / "locked";
  Child holder = Child::spawn({"/bin/sh", "-c",
                               "exec 9<>\"" + lock_file().string() + "\"; flock -x 9; : > \"" +
                                   locked.string() + "\"; exec sleep 60"});
  Child other = Child::spawn({"sleep", "60"});
  for (int i = 0; i < 500 && !fs::exists(locked); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(lock_is_free());
  write_file(pid_file(), std::to_string(other.pid()));
  write_file(run_dir() / "keshd.sock", "x");

  auto stop = keshd({"stop"});
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_EQ(stop.err, "Error: keshd is running (lock held at " + lock_file().string() + ") but " +
                          pid_file().string() + " does not name it; nothing was stopped.\n");
  EXPECT_TRUE(fs::exists(pid_file()));
  EXPECT_TRUE(fs::exists(run_dir() / "keshd.sock"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(other.running());
  EXPECT_TRUE(holder.running());
}

// Before SIGKILL stop checks again that the pid still holds the home's lock:
// a process that let the lock go after SIGTERM is no longer the daemon.
TEST_F(KeshdTest, StopNeverForceKillsAProcessThatLetTheLockGo) {
  fs::create_directories(run_dir());
  const fs::path locked = home_.home() / "locked";
  Child holder =
      Child::spawn({"/bin/sh", "-c",
                    "exec 9<>\"" + lock_file().string() + "\"; flock -x 9; trap 'flock -u 9' TERM; " +
                        ": > \"" + locked.string() + "\"; while :; do sleep 0.05; done"});
  for (int i = 0; i < 500 && !fs::exists(locked); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(lock_is_free());
  write_file(pid_file(), std::to_string(holder.pid()));

  Child stop = Child::spawn({KESHD_BINARY, "stop"});
  // A new daemon (this test) takes the lock as soon as it is free, well
  // before stop's grace ends, and has its run-time files in place.
  std::optional<DaemonLockGuard> new_daemon;
  for (int i = 0; i < 500 && !new_daemon; ++i) {
    if (auto lock = keshd::daemon::acquire_daemon_lock_at(lock_file(), 0ms)) {
      new_daemon.emplace(std::move(*lock));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(new_daemon.has_value());
  write_file(run_dir() / "keshd.sock", "x");

  auto ended = stop.wait(20s);
  ASSERT_TRUE(ended.has_value());
  const std::string pid = std::to_string(holder.pid());
  EXPECT_EQ(ended->out, "keshd: sending SIGTERM to pid " + pid +
                            "…\n"
                            "keshd: still running after 3s; force-stopping daemon…\n");
  EXPECT_EQ(ended->err,
            "Error: keshd pid " + pid + " still alive after force stop; check process manually\n");
  EXPECT_TRUE(holder.running());
  EXPECT_TRUE(fs::exists(run_dir() / "keshd.sock"));
}

TEST_F(KeshdTest, InstallAndUninstallService) {
  FakeSystemctl systemctl(home_);
  auto missing = keshd({"install-service"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "Error: keshd binary not found at " + (home_.keshd_home() / "bin/keshd").string() + "\n");

  write_file(home_.keshd_home() / "bin" / "keshd", "binary");
  auto install = keshd({"install-service"});
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out, "keshd service installed and started\n");
  const fs::path unit = home_.home() / ".config/systemd/user/com.quorval.keshd.service";
  EXPECT_TRUE(fs::exists(unit));
  EXPECT_EQ(mode_of(unit), after_umask(0666));
  EXPECT_TRUE(systemctl.calls().ends_with("--user enable --now com.quorval.keshd.service\n"))
      << systemctl.calls();

  systemctl.fail("enable");
  auto failed = keshd({"install-service"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Error: systemctl enable failed\n");

  auto uninstall = keshd({"uninstall-service"});
  EXPECT_EQ(uninstall.exit_code, 0);
  EXPECT_EQ(uninstall.out, "keshd service removed\n");
  EXPECT_FALSE(fs::exists(unit));
  // Nothing installed: still removed, still success.
  EXPECT_EQ(keshd({"uninstall-service"}).out, "keshd service removed\n");
}

}  // namespace
}  // namespace keshd::daemon_tests
