#pragma once

// Drives the coding agent in its single-session JSON-lines mode for tests:
// starts it with pipes in its own process group, writes commands to its
// standard input, and collects every record of its standard output and
// every line of its standard error as they come. Waits are on records or
// lines, each with a generous limit that only keeps a broken run from
// hanging the suite.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace keshd::testing {

using Json = nlohmann::json;

inline constexpr std::chrono::seconds kRpcWaitLimit{90};

struct RpcRecord {
  std::size_t index = 0;
  Json json;
};

class RpcAgent {
 public:
  struct Options {
    std::vector<std::string> argv;
    // The child's whole environment; nothing is inherited.
    std::map<std::string, std::string> env;
    std::filesystem::path cwd;
  };

  // Starts the program; the failure text names what went wrong.
  static std::unique_ptr<RpcAgent> start(const Options& options, std::string& failure) {
    // A write to an agent that has gone must fail, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      failure = "pipe failed";
      return nullptr;
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : options.env)
      env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
      sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      failure = "posix_spawn failed: " + std::to_string(rc);
      return nullptr;
    }
    return std::unique_ptr<RpcAgent>(new RpcAgent(pid, in[1], out[0], err[0]));
  }

  RpcAgent(const RpcAgent&) = delete;
  RpcAgent& operator=(const RpcAgent&) = delete;

  ~RpcAgent() {
    close_input();
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  // Writes one record as a line; false when the agent no longer reads.
  bool send(const Json& record) {
    const std::string line = record.dump() + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t wrote = ::write(in_, rest.data(), rest.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The first record at or after `from` that satisfies `match`; nothing
  // when the agent's output ended or the limit passed first.
  std::optional<RpcRecord> wait_for(const std::function<bool(const Json&)>& match, std::size_t from = 0,
                                    std::chrono::milliseconds limit = kRpcWaitLimit) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t next = from;
    for (;;) {
      for (; next < records_.size(); ++next) {
        if (match(records_[next])) return RpcRecord{next, records_[next]};
      }
      if (out_closed_) return std::nullopt;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  std::optional<RpcRecord> wait_for_type(std::string_view type, std::size_t from = 0) {
    return wait_for([type](const Json& j) { return j.value("type", "") == type; }, from);
  }

  // Every record from `from` on, in order.
  std::vector<RpcRecord> records(std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    std::vector<RpcRecord> out;
    for (std::size_t i = from; i < records_.size(); ++i)
      out.push_back({i, records_[i]});
    return out;
  }

  std::string stderr_text() const {
    std::lock_guard lock(mutex_);
    return err_text_;
  }

  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds limit = kRpcWaitLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return err_text_.find(needle) != std::string::npos || err_closed_;
    }) && err_text_.find(needle) != std::string::npos;
  }

 private:
  RpcAgent(pid_t pid, int in, int out, int err) : pid_(pid), in_(in) {
    out_reader_ = std::thread([this, out] { read_records(out); });
    err_reader_ = std::thread([this, err] { read_stderr(err); });
  }

  // Records are split on line feeds only, one trailing carriage return
  // stripped, as the protocol frames them.
  void read_records(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        Json record = Json::parse(line, nullptr, false);
        if (record.is_discarded()) record = Json{{"type", "unparsed"}, {"line", line}};
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
        changed_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    out_closed_ = true;
    changed_.notify_all();
  }

  void read_stderr(int fd) {
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::lock_guard lock(mutex_);
      err_text_.append(chunk, static_cast<std::size_t>(got));
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    err_closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> records_;
  std::string err_text_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace keshd::testing
