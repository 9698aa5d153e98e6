#include "workspace/skill_creation_policy.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "quorval/fileio/at.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/unique_fd.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "workspace/path_rules.hpp"

namespace keshd::workspace::skill_creation_policy {
namespace {

namespace fs = std::filesystem;
namespace at = quorval::fileio::at;
namespace storage_namespace = quorval::runtime_env::storage_namespace;
using quorval::fileio::UniqueFd;

// The policy is under a kilobyte; a larger file differs from it anyway.
constexpr std::size_t kMaxPolicyBytes = 64 * 1024;

// A folder held open together with where the kernel says it lies. Reads and
// writes go relative to the descriptor, so what was checked is what gets
// written, even when a link on the way is swapped meanwhile.
struct OpenDir {
  UniqueFd fd;
  fs::path real;
};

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
  auto real = at::real_path_of(fd.get());
  if (!real) return std::unexpected(real.error());
  return OpenDir{std::move(fd), fs::path(std::move(*real))};
}

std::expected<OpenDir, std::error_code> open_dir(const fs::path& path) {
  auto fd = at::open_dir_path(path);
  if (!fd) return std::unexpected(fd.error());
  return with_real_path(std::move(*fd));
}

// Opens the folder `name` inside `parent`, creating it when missing. make_dir
// never follows a link at `name`, so nothing is created where one points;
// opening does follow it, and the caller checks where it led.
std::expected<OpenDir, std::error_code> open_child_dir(const OpenDir& parent, const std::string& name) {
  if (auto made = at::make_dir(parent.fd.get(), name); !made && made.error() != std::errc::file_exists) {
    return std::unexpected(made.error());
  }
  auto fd = at::open_dir(parent.fd.get(), name, {.follow_link = true});
  if (!fd) return std::unexpected(fd.error());
  return with_real_path(std::move(*fd));
}

// Where the link `name` of `dir` finally points, also when it dangles
// (weakly_canonical alone keeps a dangling last link as it is).
std::expected<fs::path, std::error_code> link_destination(const OpenDir& dir, const std::string& name) {
  constexpr int kMaxHops = 40;  // the kernel's own limit
  // The first link is read through the folder's descriptor, the rest by
  // path: where they lead is checked once they are all resolved.
  auto next = at::read_link(dir.fd.get(), name);
  fs::path base = dir.real;
  for (int hop = 1;; ++hop) {
    if (!next) return std::unexpected(next.error());
    std::error_code error;
    const fs::path reached = fs::weakly_canonical(next->is_absolute() ? *next : base / *next, error);
    if (error) return std::unexpected(error);
    if (hop == kMaxHops) break;
    if (!fs::is_symlink(fs::symlink_status(reached, error))) return reached;
    base = reached.parent_path();
    next = fs::read_symlink(reached, error);
    if (error) next = std::unexpected(error);
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// The file's content when it is a regular file of at most `kMaxPolicyBytes`.
std::optional<std::string> read_current(const OpenDir& dir, const std::string& name) {
  auto file = at::open_file(dir.fd.get(), name);
  if (!file) return std::nullopt;
  auto content = at::read_regular(file->get(), kMaxPolicyBytes);
  if (!content) return std::nullopt;
  return std::move(*content);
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
    auto child = open_child_dir(dir, name.native());
    if (!child) return std::unexpected(create_dir_error(child.error()));
    if (!path_rules::starts_with(child->real, root_real)) return std::unexpected(outside_error(target));
    dir = std::move(*child);
  }

  // A link at the file is written through only when it stays inside.
  std::string name = relative.filename().native();
  std::optional<OpenDir> link_dir;
  auto kind = at::kind_of(dir.fd.get(), name);
  if (kind && *kind == at::Kind::Symlink) {
    auto resolved = link_destination(dir, name);
    if (!resolved) return std::unexpected(write_error(resolved.error()));
    auto parent = open_dir(resolved->parent_path());
    if (!parent) return std::unexpected(write_error(parent.error()));
    if (!path_rules::starts_with(parent->real, root_real)) return std::unexpected(outside_error(target));
    link_dir = std::move(*parent);
    name = resolved->filename().native();
  }
  const OpenDir& holder = link_dir ? *link_dir : dir;

  // An unchanged file keeps its modification time.
  if (read_current(holder, name) == kSkillCreationPolicy) return {};
  auto written = quorval::fileio::replace_file_at(holder.fd.get(), name, kSkillCreationPolicy,
                                                  {.mode = 0644, .keep_existing_mode = true});
  if (!written) return std::unexpected(write_error(written.error()));
  return {};
}

}  // namespace keshd::workspace::skill_creation_policy
