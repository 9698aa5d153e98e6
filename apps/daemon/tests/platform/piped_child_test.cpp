#include "platform/piped_child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "quorval/fileio/io.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::platform {
namespace {

namespace fs = std::filesystem;
using quorval::fileio::UniqueFd;

std::string read_to_end(const UniqueFd& fd) {
  auto text = quorval::fileio::read_all(fd.get(), 1 << 20);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Reads one line, byte by byte, so the rest stays in the pipe.
std::string read_line(const UniqueFd& fd) {
  std::string line;
  char c = 0;
  while (true) {
    auto got = quorval::fileio::read_some(fd.get(), {&c, 1});
    if (!got || *got == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

PipedChild spawn_ok(PipedChildOptions options) {
  auto child = PipedChild::spawn(options);
  if (!child) {
    ADD_FAILURE() << "spawn " << options.argv.front() << ": " << child.error().message();
    std::abort();
  }
  return std::move(*child);
}

// True once the process is gone or a zombie (its parent, killed with it, is
// no longer there to reap it). Waits at most ten seconds for the kill to land.
bool ends_up_dead(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(PipedChildTest, TheEnvironmentIsExactlyTheOneGiven) {
  quorval::testing::TempHome home;
  home.set_env("PIPED_CHILD_OWN_VARIABLE", "daemon only");

  PipedChild child = spawn_ok(
      {.argv = {"/usr/bin/env"}, .environment = {{"B", "x y"}, {"A", "1"}, {"EMPTY", ""}, {"EQ", "k=v"}}});
  EXPECT_EQ(read_to_end(child.take_stdout()), "A=1\nB=x y\nEMPTY=\nEQ=k=v\n");
  EXPECT_EQ(child.wait(), 0);

  PipedChild bare = spawn_ok({.argv = {"/usr/bin/env"}});
  EXPECT_EQ(read_to_end(bare.take_stdout()), "");
}

TEST(PipedChildTest, RunsInTheWorkingDirectoryGiven) {
  quorval::testing::TempHome home;
  const fs::path dir = home.home() / "work tree";
  fs::create_directories(dir);

  PipedChild child = spawn_ok({.argv = {"/bin/pwd"}, .working_directory = dir});
  EXPECT_EQ(read_to_end(child.take_stdout()), fs::canonical(dir).string() + "\n");

  // A relative program is found from there.
  fs::copy_file("/bin/pwd", dir / "here");
  PipedChild relative = spawn_ok({.argv = {"./here"}, .working_directory = dir});
  EXPECT_EQ(read_to_end(relative.take_stdout()), fs::canonical(dir).string() + "\n");
}

// The host launch tells a missing program (or worktree) from every other
// failure by the kind.
TEST(PipedChildTest, SpawnFailuresCarryAKind) {
  quorval::testing::TempHome home;
  const fs::path plain = home.home() / "plain.txt";
  std::ofstream(plain) << "not a program\n";
  ::chmod(plain.c_str(), 0644);
  const fs::path script = home.home() / "script";
  std::ofstream(script) << "#!/bin/sh\necho hi\n";
  ::chmod(script.c_str(), 0755);

  struct Case {
    const char* name;
    PipedChildOptions options;
    SpawnErrorKind kind;
    int number;
  };
  const Case cases[] = {
      {"missing program", {.argv = {"/nonexistent/program"}}, SpawnErrorKind::not_found, ENOENT},
      {"missing working directory",
       {.argv = {"/bin/true"}, .working_directory = home.home() / "gone"},
       SpawnErrorKind::not_found,
       ENOENT},
      {"not executable", {.argv = {plain.string()}}, SpawnErrorKind::other, EACCES},
      {"a directory", {.argv = {home.home().string()}}, SpawnErrorKind::other, EACCES},
      {"working directory is a file",
       {.argv = {"/bin/true"}, .working_directory = plain},
       SpawnErrorKind::other,
       ENOTDIR},
      {"no argv", {}, SpawnErrorKind::other, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = PipedChild::spawn(c.options);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, c.kind);
    EXPECT_EQ(child.error().error.value(), c.number);
  }
  EXPECT_EQ(PipedChild::spawn({.argv = {"/nonexistent/program"}}).error().message(),
            "No such file or directory (os error 2)");

  // A script with its interpreter line runs (no shell lookup, but exec does
  // that itself).
  PipedChild child = spawn_ok({.argv = {script.string()}});
  EXPECT_EQ(read_to_end(child.take_stdout()), "hi\n");
}

// A name carrying "=" would set a different variable than the one named
// ("LD_PRELOAD=/x.so" with value "y" reads as LD_PRELOAD); NUL would cut it.
TEST(PipedChildTest, RefusesVariablesThatWouldReadAsAnotherOne) {
  const std::string with_nul("a\0b", 3);
  const PipedChildOptions cases[] = {
      {.argv = {"/usr/bin/env"}, .environment = {{"LD_PRELOAD=/x.so", "y"}}},
      {.argv = {"/usr/bin/env"}, .environment = {{"", "y"}}},
      {.argv = {"/usr/bin/env"}, .environment = {{"A", with_nul}}},
      {.argv = {"/usr/bin/env"}, .environment = {{with_nul, "v"}}},
      {.argv = {"/usr/bin/env", with_nul}},
  };
  for (const PipedChildOptions& options : cases) {
    auto child = PipedChild::spawn(options);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, SpawnErrorKind::other);
    EXPECT_EQ(child.error().error, std::errc::invalid_argument);
  }
}

TEST(PipedChildTest, PipesCarryAllThreeStreams) {
  PipedChild child = spawn_ok({.argv = {"/bin/sh", "-c", "cat; echo problem >&2"}});
  UniqueFd in = child.take_stdin();
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  for (const UniqueFd* fd : {&in, &out, &err}) {
    ASSERT_TRUE(fd->valid());
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_FALSE(child.take_stdin().valid()) << "handed out once";

  ASSERT_TRUE(quorval::fileio::write_all(in.get(), "hello\n").has_value());
  // Closing our end is the child's end of input: the child holds no copy of it.
  in.reset();
  EXPECT_EQ(read_to_end(out), "hello\n");
  EXPECT_EQ(read_to_end(err), "problem\n");
  EXPECT_EQ(child.wait(), 0);
}

TEST(PipedChildTest, ReportsTheExitStatusWithoutReaping) {
  PipedChild exits = spawn_ok({.argv = {"/bin/sh", "-c", "exit 3"}});
  EXPECT_EQ(exits.wait(), 3);
  EXPECT_FALSE(exits.running());
  EXPECT_EQ(exits.exit_status(), 3);
  EXPECT_FALSE(reaped(exits.pid())) << "the zombie keeps the group id ours until the handle goes";

  PipedChild killed = spawn_ok({.argv = {"/bin/sh", "-c", "kill -9 $$"}});
  EXPECT_EQ(killed.wait(), 128 + SIGKILL);

  PipedChild waits = spawn_ok({.argv = {"/bin/cat"}});
  EXPECT_TRUE(waits.running());
  EXPECT_EQ(waits.exit_status(), std::nullopt);
  waits.kill();
  EXPECT_EQ(waits.wait(), 128 + SIGKILL);
}

// Dropping the handle ends the child and what it started, and reaps the child.
TEST(PipedChildTest, DroppingTheHandleKillsTheWholeGroup) {
  pid_t leader = -1;
  pid_t grandchild = -1;
  {
    PipedChild child = spawn_ok({.argv = {"/bin/sh", "-c", "sleep 1000 & echo $!; wait"}});
    leader = child.pid();
    UniqueFd out = child.take_stdout();
    grandchild = std::stoi(read_line(out));
    EXPECT_EQ(::getpgid(leader), leader) << "the child leads a group of its own";
    EXPECT_EQ(::getpgid(grandchild), leader);
    EXPECT_NE(::getpgid(0), leader);
  }
  EXPECT_TRUE(reaped(leader));
  EXPECT_TRUE(ends_up_dead(grandchild));
}

// A leader that has exited by itself still takes what it left behind along.
TEST(PipedChildTest, TheGroupDiesWithTheHandleAfterTheLeaderExited) {
  pid_t grandchild = -1;
  {
    PipedChild child = spawn_ok({.argv = {"/bin/sh", "-c", "sleep 1000 >/dev/null 2>&1 & echo $!"}});
    UniqueFd out = child.take_stdout();
    grandchild = std::stoi(read_line(out));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(::kill(grandchild, 0), 0) << "still running before the drop";
  }
  EXPECT_TRUE(ends_up_dead(grandchild));
}

TEST(PipedChildTest, AMovedHandleOwnsTheChild) {
  PipedChild first = spawn_ok({.argv = {"/bin/cat"}});
  const pid_t pid = first.pid();
  PipedChild second = std::move(first);
  EXPECT_EQ(first.pid(), -1);
  EXPECT_EQ(second.pid(), pid);
  EXPECT_TRUE(second.running());
  second = spawn_ok({.argv = {"/bin/cat"}});
  EXPECT_TRUE(reaped(pid)) << "assigning over a handle ends its child";
}

// A reader that has gone is an error value; without the guard the test
// program itself would die of SIGPIPE.
TEST(PipedChildTest, WritingToAPipeWithoutReaderIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  ASSERT_EQ(write_to_pipe(write_end.get(), "ok"), 2u);
  read_end.reset();

  auto written = write_to_pipe(write_end.get(), "lost");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::broken_pipe);

  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "no SIGPIPE left waiting";
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << "the mask is restored";
}

}  // namespace
}  // namespace keshd::platform
