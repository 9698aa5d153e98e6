#include "workspace/skill_creation_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/fileio/unique_fd.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "workspace/path_rules.hpp"

namespace keshd::workspace::skill_creation_policy {
namespace {

namespace fs = std::filesystem;
namespace storage_namespace = quorval::runtime_env::storage_namespace;
using quorval::fileio::UniqueFd;

// The policy is under a kilobyte; a larger file differs from it anyway.
constexpr std::size_t kMaxPolicyBytes = 64 * 1024;

// A folder held open together with where the kernel says it lies. Its
// "/proc/self/fd/<n>" path names that very folder, so what was checked is
// what gets written, even when a link on the way is swapped meanwhile.
struct OpenDir {
  UniqueFd fd;
  fs::path real;

  fs::path handle() const { return fs::path("/proc/self/fd") / std::to_string(fd.get()); }
};

std::error_code last_error() {
  return {errno, std::system_category()};
}

PolicyFileError create_dir_error(const std::error_code& error) {
  return {PolicyFileErrorKind::CreateDir, "create instructions dir: " + os_error_text(error)};
}

PolicyFileError write_error(const std::error_code& error) {
  return {PolicyFileErrorKind::Write, "write skill creation policy: " + os_error_text(error)};
}

PolicyFileError outside_error(const fs::path& path) {
  return {PolicyFileErrorKind::OutsideWorkspace,
          "write skill creation policy: " + text::path_text(path) + " leads outside the workspace"};
}

std::expected<OpenDir, std::error_code> with_real_path(UniqueFd fd) {
  std::error_code error;
  fs::path real = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd.get()), error);
  if (error) return std::unexpected(error);
  return OpenDir{std::move(fd), std::move(real)};
}

std::expected<OpenDir, std::error_code> open_dir(const fs::path& path) {
  auto fd = quorval::fileio::open_fd(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return with_real_path(std::move(*fd));
}

// Opens the folder `name` inside `parent`, creating it when missing. mkdirat
// never follows a link at `name`, so nothing is created where one points;
// opening does follow it, and the caller checks where it led.
std::expected<OpenDir, std::error_code> open_child_dir(const OpenDir& parent, const fs::path& name) {
  if (::mkdirat(parent.fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(last_error());
  }
  const int fd = quorval::fileio::retry_eintr(
      [&] { return ::openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(last_error());
  return with_real_path(UniqueFd(fd));
}

bool is_symlink_at(const OpenDir& dir, const fs::path& name) {
  struct stat status {};
  return ::fstatat(dir.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// Where a link finally points, also when it dangles (weakly_canonical alone
// keeps a dangling last link as it is).
std::expected<fs::path, std::error_code> link_destination(const fs::path& link) {
  constexpr int kMaxHops = 40;  // the kernel's own limit
  fs::path at = link;
  std::error_code error;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    if (!fs::is_symlink(fs::symlink_status(at, error))) return at;
    const fs::path next = fs::read_symlink(at, error);
    if (error) return std::unexpected(error);
    at = fs::weakly_canonical(next.is_absolute() ? next : at.parent_path() / next, error);
    if (error) return std::unexpected(error);
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

}  // namespace

std::string append_policy_to_prompt(std::string_view prompt) {
  if (prompt.find(kPolicyMarker) != std::string_view::npos) return std::string(prompt);
  if (text::is_blank(prompt)) return std::string(kSkillCreationPolicy);
  std::string out(prompt);
  out += "\n\n";
  out += kSkillCreationPolicy;
  return out;
}

std::expected<void, PolicyFileError> materialize_policy_file(const fs::path& workspace) {
  // The same place as workspace_meta_write_path_from_env(workspace, kPolicyFile),
  // taken one component at a time.
  const fs::path relative =
      fs::path(storage_namespace::workspace_meta_dir_name(storage_namespace::brand_short_name_from_env())) /
      fs::path(kPolicyFile);
  const fs::path target = workspace / relative;

  std::error_code error;
  fs::create_directories(workspace, error);
  if (error) return std::unexpected(create_dir_error(error));
  auto root = open_dir(workspace);
  if (!root) return std::unexpected(create_dir_error(root.error()));
  const fs::path root_real = root->real;

  // Every folder below the workspace must lie inside it once links are
  // resolved; checking each one before the next is created keeps anything
  // from being created outside.
  OpenDir dir = std::move(*root);
  for (const fs::path& name : relative.parent_path()) {
    auto child = open_child_dir(dir, name);
    if (!child) return std::unexpected(create_dir_error(child.error()));
    if (!path_rules::starts_with(child->real, root_real)) return std::unexpected(outside_error(target));
    dir = std::move(*child);
  }

  // A link at the file is written through only when it stays inside.
  const fs::path name = relative.filename();
  fs::path file = dir.handle() / name;
  std::optional<OpenDir> link_dir;
  if (is_symlink_at(dir, name)) {
    auto resolved = link_destination(file);
    if (!resolved) return std::unexpected(write_error(resolved.error()));
    auto parent = open_dir(resolved->parent_path());
    if (!parent) return std::unexpected(write_error(parent.error()));
    if (!path_rules::starts_with(parent->real, root_real)) return std::unexpected(outside_error(target));
    link_dir = std::move(*parent);
    file = link_dir->handle() / resolved->filename();
  }

  // An unchanged file keeps its modification time.
  auto current = quorval::fileio::read_text(file, {.max_bytes = kMaxPolicyBytes});
  if (current && *current == kSkillCreationPolicy) return {};
  auto written =
      quorval::fileio::replace_file(file, kSkillCreationPolicy, {.mode = 0644, .keep_existing_mode = true});
  if (!written) return std::unexpected(write_error(written.error()));
  return {};
}

}  // namespace keshd::workspace::skill_creation_policy
