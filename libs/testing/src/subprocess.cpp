/*
 * Runs other programs in two ways: run() feeds input through pipes and gathers output until the
 * program is done or its time is up, while Child keeps a process in the background with its output
 * going to files. Both start it through spawn_with, in a process group of its own, so it can be
 * killed together with what it started. The system hands out an exit status only once, so Child
 * stores the result when it collects it, and later checks go by that stored result.
 */
#include "quorval/testing/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include "quorval/fileio/io.hpp"
#include "quorval/fileio/read.hpp"

extern char** environ;

namespace quorval::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it before anything else can change that.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Entries in options win over the inherited environment: a value replaces the variable, an empty
// optional removes it. With HOME=/a inherited and HOME set to /b, the result holds just HOME=/b,
// since the map keeps one value per name.
std::vector<std::string> build_env(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars)
    out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the given strings, which must outlive them and stay unchanged. The
// closing null marks the end of the list for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Fills in the result from a waitpid status.
void decode_status(int status, RunResult& result) {
  // Sets either the exit code or the signal; the other field keeps its default.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

// Spawns argv in a new process group with the given stdin/stdout/stderr fds.
pid_t spawn_with(const std::vector<std::string>& argv, const RunOptions& options, int in_fd, int out_fd,
                 int err_fd) {
  if (argv.empty()) throw std::invalid_argument("empty argv");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across exec, while the originals, opened close-on-exec, do
  // not reach the program.
  posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Zero makes the child's pid its group id as well, which kill_group relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  // Ignored and blocked signals are inherited across exec. Both are reset, so that SIGTERM from
  // stop() works even if the calling process ignores or blocks it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The attributes set above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = build_env(options);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  pid_t pid = -1;
  // The child sees the modified environment, so PATH lookup must use it too.
  const char* path_env = nullptr;
  for (const auto& e : env) {
    if (e.rfind("PATH=", 0) == 0) path_env = e.c_str() + 5;
  }
  std::string program = argv[0];
  if (program.find('/') == std::string::npos && path_env != nullptr) {
    std::stringstream dirs(path_env);
    std::string dir;
    // posix_spawn does no PATH search, so it is done here. For "ls" and a PATH of /opt/x:/usr/bin
    // this tries /opt/x/ls, then /usr/bin/ls, and takes the first that is executable. Empty
    // entries are skipped.
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty()) continue;
      std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
  }
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code instead of setting errno, where fail() looks for it.
  if (rc != 0) {
    errno = rc;
    fail(("spawn " + argv[0]).c_str());
  }
  return pid;
}

void kill_group(pid_t pid) {
  // A negative pid addresses the whole group. The guard matters because a pid of 0 would hit the
  // caller's own group.
  if (pid > 0) ::kill(-pid, SIGKILL);
}

std::string read_file(const std::filesystem::path& path) {
  auto content = fileio::read_file(path);
  // A file that cannot be read counts as empty output.
  return content ? std::move(*content) : std::string();
}

}  // namespace

// Throws when the pipes or the program cannot be set up. Running out of time is no exception: the
// result has timed_out set and holds the output so far.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  // The child's pipe ends are closed here straight after the spawn. While this process held a
  // write end, reading the output would not reach end of file.
  pid_t pid = spawn_with(argv, options, in_pipe[0], out_pipe[1], err_pipe[1]);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunResult result;
  std::size_t written = 0;
  // Non-blocking, so that a large input cannot stall this loop while the child waits for its own
  // output to be read.
  int in_fd = in_pipe[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  // Without input, closing the pipe now gives the child end of file at once.
  if (options.stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  const auto deadline = Clock::now() + options.timeout;
  char buffer[65536];
  // Runs until both outputs reach end of file, not until the child exits: a grandchild that holds
  // them open prolongs the loop, at the longest to the time-out.
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      kill_group(pid);
      break;
    }
    // poll skips entries with a negative descriptor, so closed streams can keep their place in the
    // array.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int n = ::poll(fds, 3, static_cast<int>(left));
    if (n < 0 && errno != EINTR) fail("poll");
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto got = fileio::read_some(fds[i].fd, buffer);
      if (got && *got > 0) {
        (i == 0 ? result.out : result.err).append(buffer, *got);
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out_fd : err_fd) = -1;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      // Goes on where the last write stopped: of 100000 bytes, if 65536 went first, the next call
      // offers the remaining 34464.
      ssize_t put = ::write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // Closing after the last byte tells the child that its input has ended.
      if (put < 0 || written == options.stdin_text.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  fileio::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  decode_status(status, result);
  return result;
}

Child::Child(pid_t pid, std::filesystem::path dir) : pid_(pid), dir_(std::move(dir)) {}

// The source is left with pid -1, so its destructor signals nobody.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), dir_(std::move(other.dir_)), result_(std::move(other.result_)) {}

// Output goes to files rather than pipes, so the child cannot block on a full pipe and the text
// can be read repeatedly while it runs.
Child Child::spawn(const std::vector<std::string>& argv, const RunOptions& options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorval-child-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  std::filesystem::path dir = pattern;
  int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) fail("open");
  pid_t pid = spawn_with(argv, options, in_fd, out_fd, err_fd);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  return Child(pid, dir);
}

Child::~Child() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void Child::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// More than a query: when the child has exited, this collects its status and stores the result
// with the output.
bool Child::running() {
  if (result_) return false;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    RunResult result;
    decode_status(status, result);
    result.out = out();
    result.err = err();
    result_ = std::move(result);
    return false;
  }
  return true;
}

// Checks every 10 ms. A zero time-out looks once without sleeping, and an empty return leaves the
// child running.
std::optional<RunResult> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return result_;
}

// With a grace of zero or less SIGTERM is skipped and the group is killed straight away.
void Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || result_) return;
  if (grace > std::chrono::milliseconds(0) && running()) {
    signal(SIGTERM);
    if (wait(grace)) return;
  }
  // running() may just have collected the child, and its pid must then not be signalled or waited
  // for again.
  if (result_) return;
  // The group too: whatever the child started goes with it.
  kill_group(pid_);
  int status = 0;
  fileio::retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
  RunResult result;
  decode_status(status, result);
  result.out = out();
  result.err = err();
  result_ = std::move(result);
}

std::string Child::out() const {
  return read_file(dir_ / "stdout");
}
std::string Child::err() const {
  return read_file(dir_ / "stderr");
}

// Looks before it checks the clock, so a zero time-out still gets one look.
bool Child::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if ((out() + err()).find(needle) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quorval::testing
