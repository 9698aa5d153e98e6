// Keeping a rotated refresh token in backend.toml, so the daemon still signs
// in after a restart. Every problem is logged and swallowed: the new token
// is already in memory and the refresh goes on.

#include <sys/stat.h>

#include "backend/cloud_api/log_target.hpp"
#include "backend/cloud_api/shared_state.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "quorval/fileio/edit_lock.hpp"
#include "quorval/types/text.hpp"

namespace keshd::backend::cloud_api {
namespace {

using config::provider_config::ProviderConfigError;

std::string path_text(const std::filesystem::path& path) {
  return quorval::types::text::path_text(path);
}

void warn_not_persisted(const std::filesystem::path& path, const std::string& error) {
  log::warn(kLogTarget, "failed to persist rotated refresh_token; auth may break after restart",
            {{"error", error}, {"path", path_text(path)}});
}

}  // namespace

void persist_refresh_token(const ProviderConfig& running, const std::filesystem::path& path,
                           const std::string& rotated) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    log::warn(kLogTarget, "skipping rotated refresh_token persistence because backend.toml was removed",
              {{"path", path_text(path)}});
    return;
  }

  // Other programs (a claim by `keshd init`) rewrite the file too, under
  // the same lock: read, check and replace it holding the file's edit lock.
  auto held = quorval::fileio::edit_lock::acquire(path);
  if (!held) {
    warn_not_persisted(path, os_error_text(held.error()));
    return;
  }

  auto on_disk = ProviderConfig::load_from_path(path);
  if (!on_disk) {
    log::warn(kLogTarget, "skipping rotated refresh_token persistence because backend.toml is unreadable",
              {{"error", on_disk.error().display()}, {"path", path_text(path)}});
    return;
  }
  if (on_disk->url != running.url || on_disk->team_id != running.team_id ||
      on_disk->actor_id != running.actor_id) {
    log::warn(kLogTarget, "skipping rotated refresh_token persistence because daemon identity was rebound",
              {{"path", path_text(path)},
               {"running_team_id", running.team_id},
               {"running_actor_id", running.actor_id},
               {"disk_team_id", on_disk->team_id},
               {"disk_actor_id", on_disk->actor_id}});
    return;
  }

  on_disk->refresh_token = rotated;
  if (auto written = ProviderConfig::write_backend_toml(path, *on_disk); !written) {
    warn_not_persisted(path, written.error().display());
  }
}

}  // namespace keshd::backend::cloud_api
