#include "daemon/liveness.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/child_process.hpp"
#include "quorval/fileio/read.hpp"

namespace keshd::daemon {
namespace {

namespace fs = std::filesystem;

fs::path proc_entry(std::int32_t pid) {
  return fs::path("/proc") / std::to_string(pid);
}

// /proc files report a size of 0 and are read to their end all the same.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = quorval::fileio::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The state letter that follows the command name in /proc/<pid>/stat; the
// name is in parentheses and may itself hold ")".
std::optional<bool> zombie_from_proc(std::int32_t pid) {
  auto stat = read_text(proc_entry(pid) / "stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto state = stat->find_first_not_of(" \t\n", close + 1);
  return state != std::string::npos && (*stat)[state] == 'Z';
}

// The ps answer, where there is no /proc. A ps that fails counts as alive.
bool zombie_from_ps(std::int32_t pid) {
  auto run = platform::run_capturing({"ps", "-p", std::to_string(pid), "-o", "state="});
  if (!run || run->status != 0) return false;
  return !run->out.empty() && run->out.front() == 'Z';
}

}  // namespace

bool is_alive(std::int32_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return false;
  if (auto zombie = zombie_from_proc(pid)) return !*zombie;
  return !zombie_from_ps(pid);
}

bool holds_flock(std::int32_t pid, const fs::path& file) {
  std::error_code error;
  if (!fs::exists("/proc/self/fdinfo", error)) return true;
  struct stat target {};
  if (pid <= 0 || ::stat(file.c_str(), &target) != 0) return false;
  fs::directory_iterator entry(proc_entry(pid) / "fd", error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    // stat follows the descriptor's link to the open file itself.
    struct stat open_file {};
    if (::stat(entry->path().c_str(), &open_file) != 0 || open_file.st_dev != target.st_dev ||
        open_file.st_ino != target.st_ino) {
      continue;
    }
    // The locks held through this open file: "lock:\t1: FLOCK  ADVISORY  WRITE ...".
    auto info = read_text(proc_entry(pid) / "fdinfo" / entry->path().filename());
    if (info && info->find(": FLOCK ") != std::string::npos) return true;
  }
  return false;
}

}  // namespace keshd::daemon
