// Runs real programs inside the sandboxed host command and checks what they
// can reach: the places a coding session needs, and nothing of the daemon's
// home and credentials, the user's home, the machine's shared /tmp or the
// agent's own permission rules.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/provider_config/paths.hpp"
#include "fakes/files.hpp"
#include "fakes/pi_toolchain.hpp"
#include "quorval/fileio/unique_fd.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/pi_rpc/process/host_command.hpp"
#include "runtime/pi_rpc/process/launch_files.hpp"
#include "runtime/pi_rpc/process/permissions_file.hpp"
#include "runtime/pi_rpc/process/spawn_files.hpp"
#include "toolchain/pi_layout.hpp"
#include "toolchain/pins.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;
using quorval::fileio::UniqueFd;
using test_files::read_file;
using test_files::write_file;

// Tests write this text and later compare the rules file with it as a whole, so a single byte
// changed from inside the sandbox shows up.
constexpr std::string_view kRules = R"({"defaultAction": "ask", "alwaysAllowed": []})";

// A listening Unix socket, as the daemon keeps them in its run directory.
UniqueFd listening_socket(const fs::path& path) {
  // Close-on-exec keeps the descriptor out of programs started by exec, so a sandboxed process can
  // reach the socket only through its path.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and one byte is held back, so the name stays terminated. On Linux
  // the field has 108 bytes, so the path must fit in 107 or a shortened name is bound.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // Binding creates the socket file, so the parent folder must exist already and the name must
  // still be free.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
  // Nothing here calls accept: the kernel completes a client's connect from the backlog, which is
  // enough for a test to see that the socket answers.
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  // The caller must keep the descriptor for as long as the socket should answer. After a close the
  // file stays on disk, but connecting to it is refused.
  return fd;
}

// Prints "<name> yes" when the command succeeds inside, "<name> no" otherwise.
constexpr std::string_view kProbeFunctions =
    "check() { name=$1; shift; if ( \"$@\" ) >/dev/null 2>&1; then echo \"$name yes\"; "
    "else echo \"$name no\"; fi; }\n";

// Paths outside the test's home, removed however the test ends.
struct RemovedAtEnd {
  std::vector<fs::path> paths;
  // Runs on an early return too, such as the one a fatal assertion makes, so a failed test cleans
  // up as well.
  ~RemovedAtEnd() {
    for (const fs::path& path : paths) {
      // The overload taking an error code does not throw on a failed removal, which matters in a
      // destructor. A path that was never created is no error either.
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  }
};

// Splits probe output for comparison as a list. A final newline adds no empty entry: "a yes\nb
// no\n" gives two lines, and empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Fixture that lays out a temporary daemon home with both things to reach and things to hide, then
// builds the sandbox command from its fields. The command is built anew for each run, so a test
// first reassigns worktree_, session_dir_ or agent_dir_, creates what belongs there, and only then
// calls run_shell or sandboxed.
class BwrapSandbox : public ::testing::Test {
 protected:
  // The forbidden files and sockets are really created outside, so that a "no" from a probe means
  // hidden or refused and not simply absent. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(toolchain_failure_.empty()) << toolchain_failure_;
    fs::create_directories(worktree_);
    fs::create_directories(session_dir_);
    // The run directory has to be there before the two sockets are bound in it.
    fs::create_directories(layout_.run_dir());
    // The text is read back after the probes to show that the extension was not rewritten from
    // inside.
    ASSERT_TRUE(materialize(toolchain::pi_dir(layout_) / "extensions" / "quorval.ts", "// the gate\n"));
    write_file(rules_file(), std::string(kRules));
    write_file(toolchain::pi_dir(layout_) / "pi-host.sb", "(version 1)\n");
    control_socket_ = listening_socket(layout_.control_endpoint());
    context_socket_ = listening_socket(layout_.runtime_context_socket());
    write_file(layout_.http_token_file(), "root-token\n");
    write_file(temp_.home() / ".ssh" / "id_ed25519", "PRIVATE KEY\n");
    write_file(temp_.home() / "notes" / "diary.txt", "private\n");
    // run_shell dereferences this value without a check, so setup stops here if the folder could
    // not be prepared.
    tool_cache_ = prepare_mcp_tool_cache_dir(layout_);
    ASSERT_TRUE(tool_cache_.has_value());
  }

  // Worked out from the current worktree_ at each call. A test that moves the worktree gets
  // another path and has to write the rules again if it needs them there.
  fs::path rules_file() const { return permissions_file_for(layout_, worktree_); }

  // Returns the host's sandbox command with `program` in place of Node.js, so probes run under the
  // same arguments as a real host. If the command cannot be built, the failure is recorded and
  // /bin/false is returned: the caller then sees a non-zero exit, and nothing runs outside the
  // sandbox by mistake.
  std::vector<std::string> sandboxed(const fs::path& program) const {
    auto command = host_base_command(layout_, toolchain_.node(), fs::path("pi-host.sb"), grants());
    if (!command) {
      ADD_FAILURE() << command.error().message();
      return {"/bin/false"};
    }
    // Relies on the program being the last element of the base command. If host_base_command ever
    // appended arguments after it, this would overwrite the wrong one.
    command->back() = program.string();
    return *command;
  }

  // Reads the fields at call time, so changes a test makes before a run take effect. An empty
  // agent_dir_ grants no agent folder.
  HostGrants grants() const {
    return HostGrants{.worktree = worktree_,
                      .session_dir = session_dir_,
                      .mcp_tool_cache_dir = tool_cache_,
                      .agent_dir = agent_dir_};
  }

  // Runs `script` with /bin/sh inside the sandbox; the paths it needs come
  // in its environment.
  quorval::testing::RunResult run_shell(const std::string& script) const {
    auto command = sandboxed("/bin/sh");
    // The script follows the definition of check in one string, so each script can call it
    // directly.
    command.insert(command.end(), {"-c", std::string(kProbeFunctions) + script});
    quorval::testing::RunOptions options;
    options.cwd = worktree_;
    // Environment variables also reach the nested `sh -c '...'` shells of the probes, where single
    // quotes leave names such as $WT for the inner shell to expand. A plain variable set in the
    // script would not get there.
    options.env = {
        // As the spawn sets it for a sandboxed host.
        {"TMPDIR", kSandboxTmpdir},
        {"WT", worktree_.string()},
        {"SD", session_dir_.string()},
        {"PI", toolchain::pi_dir(layout_).string()},
        {"CACHE", tool_cache_->string()},
        {"DAEMON_TMP", daemon_tmp_.string()},
        {"KH", layout_.home().string()},
        {"RUN", layout_.run_dir().string()},
        {"HOMEDIR", temp_.home().string()},
        {"RULES", rules_file().string()},
        {"EXT", (toolchain::pi_dir(layout_) / "extensions" / "quorval.ts").string()},
        {"AGENT", (temp_.home() / ".pi" / "agent").string()},
    };
    return quorval::testing::run(command, options);
  }

  // Fails the test, with bwrap's own words, where the sandbox cannot start:
  // a machine without user namespaces must not pass by running nothing.
  void require_bwrap() const {
    // A fatal assertion returns only from this helper, not from the test that called it, so each
    // test also checks the exit code of its own run before it reads the output.
    const auto result = quorval::testing::run(sandboxed("/bin/true"));
    ASSERT_EQ(result.exit_code, 0)
        << "bubblewrap cannot run a sandbox on this machine (are unprivileged user "
           "namespaces enabled? is bwrap installed?): "
        << result.err;
  }

  // Must stay declared before toolchain_, whose initializer receives its address: members are
  // initialized in declaration order.
  std::string toolchain_failure_;
  // Found before the temporary home replaces HOME, so the machine's cache is used.
  keshd::testing::PiToolchain toolchain_ = keshd::testing::pi_toolchain(&toolchain_failure_);
  // Has to come after toolchain_, and before the members below that take their paths from the
  // temporary home or read TMPDIR.
  quorval::testing::TempHome temp_;
  // The daemon's own TMPDIR, a folder of the temporary home's.
  fs::path daemon_tmp_ = std::getenv("TMPDIR");
  Layout layout_{temp_.keshd_home()};
  fs::path worktree_ = temp_.home() / "ws";
  // Built from the first worktree_ and not updated with it. A test that wants the session folder
  // to match a new worktree computes and creates it again.
  fs::path session_dir_ = layout_.team_state_dir("") / "pi-sessions" / worktree_hash(worktree_);
  // Both sockets are held for the whole test, so they are listening while the sandboxed programs
  // run.
  UniqueFd control_socket_;
  UniqueFd context_socket_;
  std::optional<fs::path> tool_cache_;
  // Stays empty unless a test sets it before the run, so the other tests run without an agent
  // folder.
  std::optional<fs::path> agent_dir_;
};

// Covers the plain case, with the worktree outside the daemon's home and no agent folder. Some
// probes go round a file's own protection: they delete and recreate it, add a sibling, or rename
// the folder that holds it.
TEST_F(BwrapSandbox, AShellReachesTheSessionsPlacesAndNothingElse) {
  require_bwrap();
  // Each check runs its command in a subshell and prints a line either way, so a refused probe
  // does not stop the script. The control socket is tested with -e, so an entry of whatever kind
  // would count as seen, while the context socket needs -S, a real socket. The closing `ls -A`
  // lists hidden names too, which shows that nothing else is in the run directory.
  const auto result = run_shell(
      "check write-worktree sh -c 'echo x > \"$WT/probe\"'\n"
      "check write-session-dir sh -c 'echo x > \"$SD/probe\"'\n"
      "check write-tool-cache sh -c 'echo x > \"$CACHE/probe\"'\n"
      "check write-pi-dir sh -c 'echo x > \"$PI/probe\"'\n"
      "check plant-packages mkdir \"$PI/node_modules\"\n"
      "check replace-profile sh -c 'rm -f \"$PI/pi-host.sb\"; mkdir \"$PI/pi-host.sb\"'\n"
      "check write-tmpdir sh -c 'echo x > \"$TMPDIR/probe\"'\n"
      "check write-tmp sh -c 'echo x > /tmp/probe'\n"
      "check read-usr sh -c 'test -s /usr/bin/env && head -c 1 /usr/bin/env'\n"
      "check write-usr sh -c 'echo x > /usr/probe'\n"
      "check remount-usr sh -c 'mount -o remount,bind,rw /usr && echo x > /usr/probe'\n"
      "check write-root sh -c 'echo x > /probe'\n"
      "check read-home-file cat \"$HOMEDIR/notes/diary.txt\"\n"
      "check read-ssh-key cat \"$HOMEDIR/.ssh/id_ed25519\"\n"
      "check read-rules cat \"$RULES\"\n"
      "check write-rules sh -c 'echo \"{\\\"defaultAction\\\": \\\"allow\\\"}\" > \"$RULES\"'\n"
      "check add-rules sh -c 'echo x > \"$PI/permissions/other.json\"'\n"
      "check remove-rules rm \"$RULES\"\n"
      "check move-rules-folder mv \"$PI/permissions\" \"$PI/old-permissions\"\n"
      "check write-extension sh -c 'echo x > \"$EXT\"'\n"
      "check see-control-socket test -e \"$RUN/keshd.sock\"\n"
      "check see-context-socket test -S \"$RUN/runtime-context.sock\"\n"
      "check read-http-token cat \"$RUN/keshd.http.token\"\n"
      "check write-run sh -c 'echo x > \"$RUN/probe\"'\n"
      "echo \"run: $(ls -A \"$RUN\")\"\n");
  // Refused probes do not make the script fail, so a non-zero exit points to the sandbox or the
  // shell itself, and the output would not be worth comparing.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The whole list is compared in order, so a missing or extra line fails as surely as a wrong
  // answer. The rules can be read but not changed, by writing, adding, removing or moving.
  EXPECT_EQ(lines_of(result.out), (std::vector<std::string>{
                                      "write-worktree yes",
                                      "write-session-dir yes",
                                      "write-tool-cache yes",
                                      "write-pi-dir no",
                                      "plant-packages no",
                                      "replace-profile no",
                                      "write-tmpdir yes",
                                      "write-tmp yes",
                                      "read-usr yes",
                                      "write-usr no",
                                      "remount-usr no",
                                      "write-root no",
                                      "read-home-file no",
                                      "read-ssh-key no",
                                      "read-rules yes",
                                      "write-rules no",
                                      "add-rules no",
                                      "remove-rules no",
                                      "move-rules-folder no",
                                      "write-extension no",
                                      "see-control-socket no",
                                      "see-context-socket yes",
                                      "read-http-token no",
                                      "write-run no",
                                      "run: runtime-context.sock",
                                  }))
      << result.err;

  // The writes landed in the real places, not in throw-away copies.
  EXPECT_EQ(read_file(worktree_ / "probe"), "x\n");
  EXPECT_EQ(read_file(session_dir_ / "probe"), "x\n");
  EXPECT_EQ(read_file(*tool_cache_ / "probe"), "x\n");
  // The host's temporary files stay in its own /tmp.
  EXPECT_FALSE(fs::exists(daemon_tmp_ / "probe"));
  // The daemon's side is checked as well as the answers printed inside, since only these files
  // show what really happened on disk.
  EXPECT_FALSE(fs::exists(toolchain::pi_dir(layout_) / "probe"));
  EXPECT_FALSE(fs::exists(toolchain::pi_dir(layout_) / "node_modules"));
  // The full text is compared because a shell's `>` empties a file before it writes: a
  // half-successful attempt would leave the file in place but without its rules.
  EXPECT_EQ(read_file(rules_file()), kRules);
  EXPECT_EQ(read_file(toolchain::pi_dir(layout_) / "extensions" / "quorval.ts"), "// the gate\n");
  EXPECT_EQ(read_file(toolchain::pi_dir(layout_) / "pi-host.sb"), "(version 1)\n");
}

// The agent's own configuration folder is the one place of the home it may
// write; the home around it stays out of reach.
TEST_F(BwrapSandbox, TheAgentFolderIsTheOnlyPlaceOfTheHomeInside) {
  require_bwrap();
  write_file(temp_.home() / ".pi" / "other.json", "{}\n");
  // Has to be set before run_shell, which reads it through grants(). It is the same folder that
  // $AGENT names in the script.
  agent_dir_ = sandbox_agent_dir(layout_, temp_.home() / ".pi" / "agent", {temp_.home()});
  ASSERT_TRUE(agent_dir_.has_value());
  // The bare write to .pi prints no line because its result may differ with where the home lies;
  // the last expectation of this test judges it from outside.
  const auto result = run_shell(
      "check write-agent-dir sh -c 'mkdir -p \"$AGENT/sessions\" && echo x > \"$AGENT/settings.json\"'\n"
      "check read-beside-agent-dir cat \"$HOMEDIR/.pi/other.json\"\n"
      // Under a home in /tmp this lands in the sandbox's own /tmp, if anywhere.
      "(echo x > \"$HOMEDIR/.pi/probe\") 2>/dev/null\n"
      "check read-home-file cat \"$HOMEDIR/notes/diary.txt\"\n"
      "check read-ssh-key cat \"$HOMEDIR/.ssh/id_ed25519\"\n"
      "check see-control-socket test -e \"$RUN/keshd.sock\"\n"
      "check write-rules sh -c 'echo x > \"$RULES\"'\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(lines_of(result.out), (std::vector<std::string>{
                                      "write-agent-dir yes",
                                      "read-beside-agent-dir no",
                                      "read-home-file no",
                                      "read-ssh-key no",
                                      "see-control-socket no",
                                      "write-rules no",
                                  }))
      << result.err;
  EXPECT_EQ(read_file(temp_.home() / ".pi" / "agent" / "settings.json"), "x\n");
  EXPECT_FALSE(fs::exists(temp_.home() / ".pi" / "probe"));
}

// A worktree that holds the daemon's home (the user's whole home, say)
// still shows neither the control socket, nor the HTTP token, nor writable
// rules.
TEST_F(BwrapSandbox, TheRunDirectoryStaysHiddenInsideAWiderWorktree) {
  require_bwrap();
  worktree_ = temp_.home();
  // The rules path follows the worktree, so the file written in SetUp does not serve this one.
  write_file(rules_file(), std::string(kRules));
  // The successful write to the worktree matters to the other answers: it shows that the wide
  // folder really is writable inside, so the refusals come from what is laid over it.
  const auto result = run_shell(
      "check write-worktree sh -c 'echo x > \"$WT/probe\"'\n"
      "check see-control-socket test -e \"$RUN/keshd.sock\"\n"
      "check read-http-token cat \"$RUN/keshd.http.token\"\n"
      "check write-run sh -c 'echo x > \"$RUN/probe\"'\n"
      "check write-rules sh -c 'echo x > \"$RULES\"'\n"
      "echo \"run: $(ls -A \"$RUN\")\"\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(lines_of(result.out), (std::vector<std::string>{
                                      "write-worktree yes",
                                      "see-control-socket no",
                                      "read-http-token no",
                                      "write-run no",
                                      "write-rules no",
                                      "run: runtime-context.sock",
                                  }))
      << result.err;
  EXPECT_EQ(read_file(rules_file()), kRules);
}

// The machine's /tmp is where other programs keep their sockets (a tmux
// server's, say), and the daemon's TMPDIR may be shared as well: neither is
// inside, whatever TMPDIR the daemon has. The host's TMPDIR is a private
// folder of its own, fresh at every start, that leaves nothing outside.
TEST_F(BwrapSandbox, NoSharedTemporaryFolderIsInside) {
  require_bwrap();
  // The real /tmp is shared by the whole machine, so the process id keeps test runs going on at
  // the same time from using the same name.
  const std::string name = "quorval-sandbox-probe-" + std::to_string(::getpid());
  const fs::path shared = fs::path("/tmp") / name;
  // Declared before the first file is created, so an early return cleans up too. It also covers
  // the .mine file, which would appear in the real /tmp only if the sandbox let the write through.
  const RemovedAtEnd cleanup{{shared, fs::path(shared.string() + ".mine")}};
  write_file(shared / "notes.txt", "another program's\n");
  const UniqueFd socket = listening_socket(shared / "server.sock");
  write_file(daemon_tmp_ / "daemon.txt", "the daemon's\n");
  // N is an ordinary shell variable that nested shells do not get. The last probe therefore closes
  // its single quotes around "$N": with process id 42 the inner shell receives `echo x >
  // "$TMPDIR/quorval-sandbox-probe-42.mine"` and expands only TMPDIR itself.
  const std::string script = "N=" + name + "\n" +
                             "check see-tmp-file test -e \"/tmp/$N/notes.txt\"\n"
                             "check see-tmp-socket test -e \"/tmp/$N/server.sock\"\n"
                             "check see-daemon-tmpdir test -e \"$DAEMON_TMP/daemon.txt\"\n"
                             "check tmpdir-is-private-tmp test \"$TMPDIR\" = /tmp\n"
                             "check see-earlier-start test -e \"$TMPDIR/$N.mine\"\n"
                             "check write-tmpdir sh -c 'echo x > \"$TMPDIR/'\"$N\"'.mine\"'\n";
  // The same answers must hold in each round. From the second round on, "see-earlier-start no"
  // shows that the file written by the round before is gone, as the write comes last in the
  // script.
  const std::vector<std::string> expected = {
      "see-tmp-file no",           "see-tmp-socket no",    "see-daemon-tmpdir no",
      "tmpdir-is-private-tmp yes", "see-earlier-start no", "write-tmpdir yes",
  };
  // Three settings are tried: no TMPDIR, the shared /tmp, and the temporary home's own folder. The
  // shell inside gets kSandboxTmpdir from run_shell each time, so only the surrounding value
  // changes.
  for (const std::optional<std::string>& tmpdir :
       {std::optional<std::string>(), std::optional<std::string>("/tmp"),
        std::optional(daemon_tmp_.string())}) {
    temp_.set_env("TMPDIR", tmpdir);
    // Builds the sandbox command again, so each round starts with the TMPDIR just set.
    const auto result = run_shell(script);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(lines_of(result.out), expected) << "TMPDIR " << tmpdir.value_or("unset") << "\n" << result.err;
  }
  // A .mine file in either place would mean that the host's private folder was really one of the
  // outside ones.
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / (name + ".mine")));
  EXPECT_FALSE(fs::exists(daemon_tmp_ / (name + ".mine")));
}

// A worktree that holds the daemon's home (the user's home, or the folder
// above KESHD_HOME) shows an empty, read-only folder in its place: no
// refresh token, no daemon.toml to turn the sandbox off with, no team
// secrets. The places the host needs inside the home still come through.
TEST_F(BwrapSandbox, AWorktreeThatHoldsTheDaemonHomeDoesNotShowIt) {
  require_bwrap();
  worktree_ = temp_.home();
  // The folder name contains the worktree's hash, so it has to be computed after worktree_ changes
  // and then created, as SetUp made only the old one.
  session_dir_ = layout_.team_state_dir("") / "pi-sessions" / worktree_hash(worktree_);
  fs::create_directories(session_dir_);
  write_file(rules_file(), std::string(kRules));
  const fs::path backend_toml = config::provider_config::default_path(layout_);
  write_file(backend_toml, "refresh_token = \"secret\"\n");
  write_file(layout_.daemon_toml(), "[agents.pi]\nsandbox = \"on\"\n");
  write_file(layout_.team_dir("acme") / "team.toml", "[secrets]\nkey = \"secret\"\n");
  // The double quotes keep a path with spaces in one piece. The result is also placed inside
  // single-quoted scripts, so the path must not hold quotes or a dollar sign.
  const auto quoted = [](const fs::path& path) { return "\"" + path.string() + "\""; };
  // Writing daemon.toml and replacing it are separate probes because they need different rights:
  // overwriting needs a writable file, while deleting and recreating needs a writable folder. In
  // list-teams the answer is that of grep, so a missing teams folder and an empty one both give
  // "no".
  const auto result =
      run_shell("check read-backend cat " + quoted(backend_toml) + "\n" +
                "check write-backend sh -c 'echo x > " + quoted(backend_toml) + "'\n" +
                "check read-daemon-toml cat \"$KH/daemon.toml\"\n"
                "check write-daemon-toml sh -c 'echo \"[agents.pi]\" > \"$KH/daemon.toml\"'\n"
                "check replace-daemon-toml sh -c 'rm -f \"$KH/daemon.toml\"; echo x > \"$KH/daemon.toml\"'\n"
                "check read-team cat \"$KH/teams/acme/team.toml\"\n"
                "check list-teams sh -c 'ls \"$KH/teams\" | grep -q acme'\n"
                "check write-home sh -c 'echo x > \"$KH/probe\"'\n"
                "check write-worktree sh -c 'echo x > \"$WT/probe\"'\n"
                "check write-session-dir sh -c 'echo x > \"$SD/probe\"'\n"
                "check write-tool-cache sh -c 'echo x > \"$CACHE/probe\"'\n"
                "check read-rules cat \"$RULES\"\n"
                "check write-rules sh -c 'echo x > \"$RULES\"'\n"
                "check see-context-socket test -S \"$RUN/runtime-context.sock\"\n"
                "check see-control-socket test -e \"$RUN/keshd.sock\"\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(lines_of(result.out), (std::vector<std::string>{
                                      "read-backend no",
                                      "write-backend no",
                                      "read-daemon-toml no",
                                      "write-daemon-toml no",
                                      "replace-daemon-toml no",
                                      "read-team no",
                                      "list-teams no",
                                      "write-home no",
                                      "write-worktree yes",
                                      "write-session-dir yes",
                                      "write-tool-cache yes",
                                      "read-rules yes",
                                      "write-rules no",
                                      "see-context-socket yes",
                                      "see-control-socket no",
                                  }))
      << result.err;
  // The secrets are read back outside, to show that the refused writes neither emptied nor
  // replaced the real files.
  EXPECT_EQ(read_file(backend_toml), "refresh_token = \"secret\"\n");
  EXPECT_EQ(read_file(layout_.daemon_toml()), "[agents.pi]\nsandbox = \"on\"\n");
  EXPECT_FALSE(fs::exists(layout_.home() / "probe"));
  EXPECT_EQ(read_file(worktree_ / "probe"), "x\n");
  EXPECT_EQ(read_file(session_dir_ / "probe"), "x\n");
}

// The onboarded team's default workspace lies inside the daemon's home: it
// stays writable, and what lies beside it stays out of sight.
TEST_F(BwrapSandbox, AWorktreeInsideTheDaemonHomeStaysWritable) {
  require_bwrap();
  // The nesting is the other way round here: the worktree is a folder of the hidden home, so it
  // must be opened again without uncovering its surroundings.
  worktree_ = layout_.team_workspace_dir("acme");
  fs::create_directories(worktree_);
  // The session folder also belongs to the team in this case, and is computed from the new
  // worktree before it is created.
  session_dir_ = layout_.team_state_dir("acme") / "pi-sessions" / worktree_hash(worktree_);
  fs::create_directories(session_dir_);
  write_file(layout_.team_dir("acme") / "team.toml", "[secrets]\nkey = \"secret\"\n");
  write_file(layout_.daemon_toml(), "[agents.pi]\nsandbox = \"on\"\n");
  // The files that must stay unseen were written just above, so "no" cannot come from their being
  // absent.
  const auto result = run_shell(
      "check write-worktree sh -c 'echo x > \"$WT/probe\"'\n"
      "check write-session-dir sh -c 'echo x > \"$SD/probe\"'\n"
      "check read-team cat \"$KH/teams/acme/team.toml\"\n"
      "check write-beside sh -c 'echo x > \"$KH/teams/acme/probe\"'\n"
      "check read-daemon-toml cat \"$KH/daemon.toml\"\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(lines_of(result.out), (std::vector<std::string>{
                                      "write-worktree yes",
                                      "write-session-dir yes",
                                      "read-team no",
                                      "write-beside no",
                                      "read-daemon-toml no",
                                  }))
      << result.err;
  EXPECT_EQ(read_file(worktree_ / "probe"), "x\n");
  // Checked through the daemon's own view, so a write that got past the sandbox would be found
  // even if its probe had printed "no".
  EXPECT_FALSE(fs::exists(layout_.team_dir("acme") / "probe"));
}

// The managed Node.js starts inside, and the runtime-context socket answers
// while the control socket is out of reach.
TEST_F(BwrapSandbox, NodeRunsAndReachesOnlyTheRuntimeContextSocket) {
  require_bwrap();
  // Passes the same Node.js path that the base command was built with, so this runs the command as
  // a host would get it, followed by a script of the test's own.
  auto command = sandboxed(toolchain_.node());
  // With -e there is no script file, so the first extra argument, the run directory, is
  // process.argv[1]. reach resolves on an error too, with its code, so an unreachable socket is
  // printed and does not end the script. Destroying the connected socket lets Node.js exit instead
  // of waiting on it.
  command.insert(command.end(),
                 {"-e",
                  "const net = require('net');"
                  "const reach = (p) => new Promise((done) => { const s = net.connect(p);"
                  "  s.on('connect', () => { s.destroy(); done('connected'); });"
                  "  s.on('error', (e) => done(e.code)); });"
                  "(async () => {"
                  "  const run = process.argv[1];"
                  "  console.log('runtime-context ' + await reach(run + '/runtime-context.sock'));"
                  "  console.log('control ' + await reach(run + '/keshd.sock'));"
                  "  console.log('node ' + process.version);"
                  "})();",
                  layout_.run_dir().string()});
  const auto result = quorval::testing::run(command, {.cwd = worktree_});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // ENOENT means that the control socket's name does not exist inside at all; a socket that was
  // visible but not answering would give a different code. The version line shows that the pinned
  // Node.js ran, and the "v" is there because process.version starts with it.
  EXPECT_EQ(lines_of(result.out), (std::vector<std::string>{
                                      "runtime-context connected",
                                      "control ENOENT",
                                      "node v" + toolchain::required_node_version(),
                                  }));
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::process
