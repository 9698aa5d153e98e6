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

std::string base_name(std::string path) {
  // The link of a program replaced on disk (by an update) reads "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return fs::path(path).filename().string();
}

std::optional<std::string> program_name(std::int32_t pid) {
  std::error_code error;
  const fs::path exe = fs::read_symlink(proc_entry(pid) / "exe", error);
  if (!error) return base_name(exe.string());
  // The command line's first word, when the program link cannot be read.
  auto cmdline = read_text(proc_entry(pid) / "cmdline");
  if (!cmdline || cmdline->empty()) return std::nullopt;
  return base_name(cmdline->substr(0, cmdline->find('\0')));
}

}  // namespace

bool is_alive(std::int32_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return false;
  if (auto zombie = zombie_from_proc(pid)) return !*zombie;
  return !zombie_from_ps(pid);
}

bool is_own_daemon(std::int32_t pid) {
  std::error_code error;
  if (!fs::exists("/proc/self/stat", error)) return true;
  struct stat entry {};
  if (::stat(proc_entry(pid).c_str(), &entry) != 0) return false;
  if (entry.st_uid != ::getuid()) return false;
  return program_name(pid) == "keshd";
}

}  // namespace keshd::daemon
