#pragma once

// A daemon home whose agent hosts are real processes started by the pool's
// own launch: by default the scriptable fake host (fake_pi_host.mjs, under
// /usr/bin/node) stands in as the agent package's single-session entry
// point, so every pool decision runs against real children, pipes and
// process groups. The backend state's tasks run on io_, which a test pumps
// while it waits for something the hosts do.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/daemon_config.hpp"
#include "fakes/fake_pi_host.hpp"
#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/context/service.hpp"
#include "runtime/events/sink.hpp"
#include "runtime/pi_rpc/shared.hpp"

extern char** environ;

namespace keshd::runtime::pi_rpc::process::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A process of the test's own, put into a host's process group, so a test
// can see whether a group kill reaches what the host started.
class GroupMember {
 public:
  explicit GroupMember(pid_t group) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, group);
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {sleep_path, seconds, nullptr};
    if (::posix_spawn(&pid_, sleep_path, nullptr, &attributes, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
  }
  ~GroupMember() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  GroupMember(const GroupMember&) = delete;
  GroupMember& operator=(const GroupMember&) = delete;

  bool started() const { return pid_ > 0; }

  // Whether it ended by SIGKILL within the guard (a failure guard, never a
  // speed check).
  bool killed_by_sigkill() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A /proc file of a process (they report no size, so read as a stream).
inline std::optional<std::string> proc_file(std::uint32_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The variables of a live process, from /proc/<pid>/environ.
inline std::map<std::string, std::string> environ_of(std::uint32_t pid) {
  std::map<std::string, std::string> vars;
  const std::optional<std::string> text = proc_file(pid, "environ");
  if (!text) return vars;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    const std::string item = text->substr(start, end - start);
    const std::size_t equals = item.find('=');
    if (equals != std::string::npos) vars.emplace(item.substr(0, equals), item.substr(equals + 1));
    start = end + 1;
  }
  return vars;
}

// The arguments of a live process, from /proc/<pid>/cmdline.
inline std::vector<std::string> cmdline_of(std::uint32_t pid) {
  const std::optional<std::string> text = proc_file(pid, "cmdline");
  std::vector<std::string> args;
  if (!text) return args;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

class PoolFixture : public ::testing::Test {
 protected:
  using Host = PiProcessPool::Host;

  void SetUp() override {
    // The fake host as the package's dist/cli.js: an ES module by its package.json.
    test_files::write_file(fake_package_ / "package.json", R"({"type": "module"})");
    test_files::write_file(fake_package_ / "dist" / "cli.js",
                           test_files::read_file(keshd::testing::fake_pi_host_script()));
    fs::create_directories(worktree_);
    fs::create_directories(other_worktree_);
    configure({.node = "/usr/bin/node", .package_root = fake_package_.string(), .session_host = "rpc"});
  }

  void configure(config::PiAgentConfig pi) {
    auto config = config::DaemonConfig::bootstrap();
    config.agents.pi = std::move(pi);
    ASSERT_TRUE(config.save(layout_.daemon_toml()).has_value());
  }

  PiProcessPool& pool() { return shared_->pool; }

  PoolKey key(const std::string& fingerprint = "fp", std::optional<fs::path> worktree = std::nullopt,
              IsolationDomainKey domain = IsolationDomainKey::workspace("w1")) const {
    return PoolKey{fingerprint, (worktree ? *worktree : worktree_).string(), std::move(domain)};
  }

  std::shared_ptr<context::RuntimeContextService> attach_service() {
    auto service = std::make_shared<context::RuntimeContextService>();
    pool().attach_context_service(service);
    return service;
  }

  // Marks the key busy: a route of the backend with a turn in flight on it.
  void start_turn(const std::string& session, const PoolKey& host_key) {
    auto [sender, receiver] = events::runtime_event_channel();
    receivers_.push_back(std::move(receiver));
    Route route{.host_key = host_key,
                .session_path = "/sessions/" + session + ".jsonl",
                .events = events::EventSink::forward_to(io_.get_executor(), std::move(sender))};
    route.in_turn = true;
    std::lock_guard lock(shared_->routes_mutex);
    shared_->routes.insert_or_assign("pi:" + session, std::move(route));
  }
  void end_turn(const std::string& session) {
    std::lock_guard lock(shared_->routes_mutex);
    shared_->routes.at("pi:" + session).in_turn = false;
  }

  // Runs the task on io_ (with everything else the hosts have there) until it is done.
  template <class T>
  T drive(asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr error, T value) {
      failure = error;
      if (!error) result.emplace(std::move(value));
      done = true;
    });
    while (!done)
      io_.run_one();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  // The host's answer to one command: its "data", or null when it failed.
  Json ask(const Host& host, const std::string& command) {
    auto response = drive(host->client()->request(Json::parse(command)));
    if (!response) {
      ADD_FAILURE() << command << ": " << response.error().message() << "\nstderr:\n" << host->stderr_tail();
      return Json();
    }
    return (*response)["data"];
  }

  // Pumps io_ until `done` holds; false when it never did within the guard.
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  bool exits(const Host& host) {
    return pump_until([&] { return !host->is_alive(); });
  }

  static SpawnEnv env_with(std::map<std::string, std::string, std::less<>> extra) {
    SpawnEnv env;
    env.extra = std::move(extra);
    return env;
  }

  // io_ outlives the backend state: the hosts' pipes are served on it.
  asio::io_context io_;
  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  fs::path fake_package_ = temp_.home() / "fake-pi";
  fs::path worktree_ = temp_.home() / "ws";
  fs::path other_worktree_ = temp_.home() / "ws2";
  std::vector<events::EventReceiver> receivers_;
  // The pool's home is the temporary one (KESHD_HOME is set by now).
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>(io_.get_executor());
};

}  // namespace keshd::runtime::pi_rpc::process::testing
