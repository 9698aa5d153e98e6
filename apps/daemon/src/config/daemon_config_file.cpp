// Loading, bootstrapping and saving daemon.toml, and the direct read of the
// team share switch from the active team's team.toml.

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "config/atomic_file.hpp"
#include "config/daemon_config.hpp"
#include "config/home_tree.hpp"
#include "config/read_text.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "quorval/records/toml.hpp"

namespace keshd::config {
namespace {

constexpr std::string_view kLogTarget = "keshd::config::daemon_config";
constexpr mode_t kOwnerOnly = 0600;

// team.toml as the team share switch sees it: every other key is skipped.
struct Probe {
  std::optional<TeamShareConfig> team_share;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("Probe", rec::field("team_share", &Probe::team_share).or_default());
  }
};

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::expected<void, KeshError> make_owner_only(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), kOwnerOnly) != 0) return std::unexpected(KeshError::io(last_error()));
  return {};
}

}  // namespace

std::expected<DaemonConfig, KeshError> DaemonConfig::load(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text)
    return std::unexpected(KeshError::config("read " + path.string() + ": " + os_error_text(text.error())));
  auto config = from_toml_text(*text);
  if (!config) return std::unexpected(KeshError::config("parse " + path.string() + ": " + config.error()));
  return std::move(*config);
}

std::expected<DaemonConfig, KeshError> DaemonConfig::load_or_bootstrap(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return load(path);

  DaemonConfig fresh = bootstrap();
  if (auto saved = fresh.save(path); !saved) return std::unexpected(std::move(saved.error()));
  log::info(kLogTarget, "no daemon.toml \u2014 wrote a fresh unconfigured one", {{"path", path.string()}});
  return fresh;
}

std::expected<void, KeshError> DaemonConfig::save(const std::filesystem::path& path) const {
  if (path.has_parent_path()) {
    if (const std::error_code error = private_dir::create(path.parent_path()))
      return std::unexpected(KeshError::io(error));
  }
  auto text = to_toml_text(*this);
  if (!text) return std::unexpected(KeshError::config(text.error()));

  // The replaced file's bits carry over to the new one, so an existing file
  // is made owner-only first: the new content (maybe an MQTT password) is
  // never readable by others, not even for a moment.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 07777) != kOwnerOnly) {
    if (auto restricted = make_owner_only(path); !restricted) return restricted;
  }
  if (auto written = atomic_file::write(path, *text); !written) {
    return std::unexpected(KeshError::io(written.error()));
  }
  return make_owner_only(path);
}

bool DaemonConfig::team_share_auto_sync_enabled_from_disk(const Layout& layout) {
  auto text = read_utf8_file(home_tree::active_state_dir(layout) / "team.toml");
  if (!text) return true;
  auto probe = quorval::records::from_toml<Probe>(*text);
  if (!probe || !probe->team_share) return true;
  return probe->team_share->auto_sync;
}

}  // namespace keshd::config
