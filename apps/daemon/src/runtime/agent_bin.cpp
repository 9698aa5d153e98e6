/*
 * Puts a link to the running executable in a directory and places that directory in front of a
 * PATH value. A call to with_agent_bin() builds one process-wide AgentBinDir, whose first use
 * finds the executable, creates the directories and swaps the link in. The outcome, good or bad,
 * is kept for the life of the object and shared by later callers. A failure ends in a missing
 * directory, which with_dir() answers by returning the PATH value unchanged.
 */
#include "runtime/agent_bin.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/error.hpp"
#include "core/layout.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace keshd::runtime::agent_bin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "keshd::runtime::agent_bin";
constexpr std::string_view kLinkName = "keshd";

// Must be called right after the failing system call, since a later library call may overwrite
// errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// mkdir that accepts an existing directory (links followed, as mkdir -p).
std::expected<void, std::error_code> make_dir(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  const std::error_code error = last_error();
  std::error_code ignored;
  // mkdir reports an existing entry of whatever type the same way, so a plain file of that name
  // has to be told apart and stays an error.
  if (error == std::errc::file_exists && fs::is_directory(path, ignored)) return {};
  return std::unexpected(error);
}

// Missing parents 0700, outermost first, then the directory itself.
std::expected<void, std::error_code> make_dirs(const fs::path& directory) {
  std::vector<fs::path> missing;
  std::error_code error;
  // Walks upward from the nearest parent until something exists. symlink_status does not follow
  // links, so a dangling link counts as existing and ends the walk.
  for (fs::path at = directory.parent_path(); !at.empty() && !fs::exists(fs::symlink_status(at, error));
       at = at.parent_path()) {
    missing.push_back(at);
    // The root is its own parent, so without this stop the loop could go on forever.
    if (at == at.root_path()) break;
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at)
    if (auto made = make_dir(*at, 0700); !made) return made;
  return make_dir(directory, 0777);
}

bool names_target(const fs::path& link, const fs::path& target) {
  std::error_code error;
  // Anything but a symbolic link counts as a mismatch, so prepare() goes on to replace it.
  if (!fs::is_symlink(fs::symlink_status(link, error))) return false;
  const fs::path current = fs::read_symlink(link, error);
  if (error) return false;
  // The path comparison also accepts spellings such as "/opt//keshd" for "/opt/keshd", which
  // differ as bytes.
  return current.native() == target.native() || current == target;
}

std::optional<fs::path> own_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

}  // namespace

std::expected<void, std::error_code> prepare(const fs::path& directory, const fs::path& target) {
  if (auto made = make_dirs(directory); !made) return made;
  const fs::path link = directory / kLinkName;
  if (names_target(link, target)) return {};

  // The temporary entry sits beside the link because a rename is atomic only within one file
  // system; the pid keeps processes from sharing a name.
  const fs::path temp = directory / (std::string(kLinkName) + "." + std::to_string(::getpid()) + ".tmp");
  std::error_code error;
  fs::remove(temp, error);
  // Resets the error left by the removal, so a failed removal matters only if the link then cannot
  // be made.
  fs::create_symlink(target, temp, error);
  if (error) return std::unexpected(error);
  fs::rename(temp, link, error);
  if (error) {
    // A separate code keeps the clean-up from overwriting the rename's error, which is the one
    // returned.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(error);
  }
  return {};
}

std::string with_dir(const std::optional<fs::path>& directory, std::string_view path_value) {
  if (!directory) return std::string(path_value);
  const std::string& dir = directory->native();
  // PATH has no way to escape ":", so such a directory would be read as two entries.
  if (dir.find(':') != std::string::npos) return std::string(path_value);
  std::string out = dir;
  out += ':';
  out += path_value;
  return out;
}

AgentBinDir::AgentBinDir(fs::path directory, std::function<std::optional<fs::path>()> executable)
    : wanted_(std::move(directory)), executable_(std::move(executable)) {}

const std::optional<fs::path>& AgentBinDir::directory() {
  // Returning early still completes the call_once, so a failed set-up is not tried again; only an
  // exception would leave it open for another try.
  std::call_once(once_, [this] {
    const std::optional<fs::path> executable = executable_();
    if (!executable) return;
    if (auto prepared = prepare(wanted_, *executable); !prepared) {
      log::warn(kLogTarget, "could not put keshd on agents' PATH",
                {{"dir", text::path_text(wanted_)}, {"error", os_error_text(prepared.error())}});
      return;
    }
    directory_ = wanted_;
  });
  return directory_;
}

std::string with_agent_bin(std::string_view path_value) {
  // The run directory is taken from the environment on the first call only; later changes to the
  // environment have no effect here.
  static AgentBinDir process(Layout::from_env().run_dir() / "agent-bin", own_executable);
  return process.with_agent_bin(path_value);
}

}  // namespace keshd::runtime::agent_bin
