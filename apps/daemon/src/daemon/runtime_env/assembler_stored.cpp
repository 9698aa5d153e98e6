// The execution context of a runtime resumed from a stored session binding.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/text.hpp"
#include "daemon/runtime_env/assembler.hpp"
#include "daemon/runtime_env/directory_rules.hpp"

// GCC 12 inlines Asio's frame allocation into these coroutines and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::runtime_env {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// The scratch directory lives in the shared /tmp, where another user could
// have put a link or a folder of their own under the stored name: only a
// real directory of this user is worked in.
std::expected<void, std::string> ensure_private_directory(const fs::path& path) {
  std::error_code error;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error.message());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(std::string(std::strerror(errno)));
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string("not a directory"));
  if (info.st_uid != ::geteuid()) return std::unexpected(std::string("owned by another user"));
  return {};
}

}  // namespace

ContextResult ExecutionContextAssembler::unscoped_gateway_context(const fs::path& working_dir) const {
  if (auto made = ensure_private_directory(working_dir); !made) {
    return std::unexpected(fmt::format("create unscoped gateway working directory {} failed: {}",
                                       text::path_text(working_dir), made.error()));
  }
  ExecutionContext context;
  context.worktree = working_dir;
  context.isolation = runtime::IsolationDomainKey::team_actor(configured_team_id().value_or(std::string()),
                                                              settings_.actor_id);
  context.spawn_env.full_access_default = true;
  return context;
}

awaitable<ContextResult> ExecutionContextAssembler::assemble_stored(std::string binding_workspace_id,
                                                                    fs::path stored_working_dir) {
  if (!binding_workspace_id.starts_with(kGatewayWorkspacePrefix)) {
    AssembleRequest request{.parent_root = std::nullopt,
                            .workspace_id = std::move(binding_workspace_id),
                            .working_dir = text::path_text(stored_working_dir),
                            .full_access_default = false,
                            .permission = std::nullopt};
    co_return co_await assemble(std::move(request));
  }

  // A chat gateway session: the workspace owning its stored directory, if any.
  auto owned = co_await resolver_->resolve_identity_for_path(stored_working_dir, configured_team_id());
  if (!owned) co_return std::unexpected("workspace identity resolution failed: " + owned.error().message());
  if (!*owned && is_daemon_gateway_scratch_directory(stored_working_dir))
    co_return unscoped_gateway_context(stored_working_dir);
  // Owned: the working-directory rule finds the same workspace. Not owned:
  // it fails with its own message.
  AssembleRequest request{.parent_root = std::nullopt,
                          .workspace_id = std::nullopt,
                          .working_dir = text::path_text(stored_working_dir),
                          .full_access_default = true,
                          .permission = std::nullopt};
  co_return co_await assemble(std::move(request));
}

}  // namespace keshd::daemon::runtime_env

#pragma GCC diagnostic pop
