#pragma once

// A JSON-lines driver for an agent host under test: starts the process with
// pipes on its three standard streams, writes command lines, and records
// every line it prints. Output records are kept in order so a test can wait
// for the first record that matches, from the start or from a mark; lines of
// standard output that are not JSON objects are kept apart (a host must
// never print one). Standard error is kept as text.
//
// Waits take a time-out only as a guard against a hung host: a test waits
// for the record it needs, never for a fixed time.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace keshd::testing {

using Json = nlohmann::json;
using Match = std::function<bool(const Json&)>;

// Records of one type; of one type for one session.
inline Match of_type(std::string type) {
  return [type = std::move(type)](const Json& r) { return r.value("type", "") == type; };
}
inline Match session_event(std::string type, std::string session_id) {
  return [type = std::move(type), session_id = std::move(session_id)](const Json& r) {
    return r.value("type", "") == type && r.value("sessionId", "") == session_id;
  };
}

class HostProcess {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;
  static constexpr std::chrono::milliseconds kGuard{30'000};

  // Starts argv (argv[0] an absolute path) with the current environment
  // changed by `env` (a value sets, nullopt removes), in its own process
  // group.
  static std::expected<std::unique_ptr<HostProcess>, std::string> start(const std::vector<std::string>& argv,
                                                                        const Env& env) {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a host that exited fails, it does not kill the test
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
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

    std::vector<std::string> args = argv;
    std::vector<std::string> vars = environment(env);
    std::vector<char*> c_args = c_strings(args);
    std::vector<char*> c_vars = c_strings(vars);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args.at(0).c_str(), &actions, &attr, c_args.data(), c_vars.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      return std::unexpected("cannot start " + args.at(0) + ": " + std::string(std::strerror(rc)));
    }
    return std::unique_ptr<HostProcess>(new HostProcess(pid, in[1], out[0], err[0]));
  }

  ~HostProcess() {
    if (!exited()) ::kill(-pid_, SIGKILL);
    close_input();
    if (waiter_.joinable()) waiter_.join();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    ::close(out_fd_);
    ::close(err_fd_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `text` and a line feed; false when the host no longer reads.
  bool write_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    return write_raw(line);
  }
  bool write_raw(std::string_view bytes) {
    std::lock_guard lock(write_mutex_);
    if (in_fd_ < 0) return false;
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send(const Json& record) { return write_line(record.dump()); }

  // "kesh-1", "kesh-2", ... as the daemon numbers its requests.
  std::string next_id() { return "kesh-" + std::to_string(++next_id_); }

  // Sends the command with a fresh id and returns its response; null when
  // none came within the guard.
  Json request(Json command, std::chrono::milliseconds guard = kGuard) {
    const std::string id = next_id();
    command["id"] = id;
    if (!send(command)) return Json();
    auto response = wait_for(
        [&](const Json& r) { return r.value("type", "") == "response" && r.contains("id") && r["id"] == id; },
        guard);
    return response ? *response : Json();
  }

  // The number of records so far: a mark to wait for later records.
  std::size_t mark() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }

  // The first record from position `from` on that matches.
  std::optional<Json> wait_for(const Match& match, std::chrono::milliseconds guard = kGuard,
                               std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::size_t next = from;
    std::optional<Json> found;
    cv_.wait_for(lock, guard, [&] {
      for (; next < records_.size(); ++next) {
        if (match(records_[next])) {
          found = records_[next];
          return true;
        }
      }
      return output_closed_;
    });
    return found;
  }

  // Every record that matches, in order.
  std::vector<Json> all(const Match& match) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& r : records_)
      if (match(r)) out.push_back(r);
    return out;
  }
  std::vector<Json> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The record lines as printed, in order (the parsed records do not keep
  // the order of their fields).
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> stray_lines() const {
    std::lock_guard lock(mutex_);
    return stray_;
  }

  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_text_;
  }
  bool wait_for_err(const std::string& needle, std::chrono::milliseconds guard = kGuard) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, guard, [&] {
      return err_text_.find(needle) != std::string::npos || err_closed_;
    }) && err_text_.find(needle) != std::string::npos;
  }

  void close_input() {
    std::lock_guard lock(write_mutex_);
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }

  // The exit status (128 + the signal when one ended it); nothing while it
  // runs past the guard.
  // The exit status once the host has exited and everything it wrote has
  // been read (a record written just before the exit is never missed).
  std::optional<int> wait_exit(std::chrono::milliseconds guard = kGuard) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, guard, [&] { return status_.has_value() && output_closed_; });
    return status_;
  }
  bool exited() const {
    std::lock_guard lock(mutex_);
    return status_.has_value();
  }

  void signal(int sig) const { ::kill(pid_, sig); }

 private:
  HostProcess(pid_t pid, int in_fd, int out_fd, int err_fd)
      : pid_(pid), in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd) {
    out_reader_ = std::thread([this] { read_output(); });
    err_reader_ = std::thread([this] { read_errors(); });
    waiter_ = std::thread([this] {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mutex_);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      cv_.notify_all();
    });
  }

  static std::vector<std::string> environment(const Env& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
      if (value)
        vars[name] = *value;
      else
        vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars)
      out.push_back(name + "=" + value);
    return out;
  }

  static std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
      out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  void take_line(const std::string& line) {
    Json record = Json::parse(line, nullptr, false);
    std::lock_guard lock(mutex_);
    if (record.is_discarded() || !record.is_object())
      stray_.push_back(line);
    else {
      records_.push_back(std::move(record));
      lines_.push_back(line);
    }
    cv_.notify_all();
  }

  void read_output() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = buffer.find('\n')) != std::string::npos) {
        take_line(buffer.substr(0, newline));
        buffer.erase(0, newline + 1);
      }
    }
    if (!buffer.empty()) take_line(buffer);
    std::lock_guard lock(mutex_);
    output_closed_ = true;
    cv_.notify_all();
  }

  void read_errors() {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::read(err_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      err_text_.append(chunk, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    std::lock_guard lock(mutex_);
    err_closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_;
  int in_fd_;
  int out_fd_;
  int err_fd_;
  std::atomic<unsigned> next_id_{0};
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Json> records_;
  std::vector<std::string> lines_;
  std::vector<std::string> stray_;
  std::string err_text_;
  bool output_closed_ = false;
  bool err_closed_ = false;
  std::optional<int> status_;
  std::thread out_reader_;
  std::thread err_reader_;
  std::thread waiter_;
};

}  // namespace keshd::testing
