/*
 * Mirrors a team's MCP servers and encrypted env envelopes from the cloud into local cache files
 * and reports whether either changed. reconcile skips a team whose last full success is recent and
 * otherwise hands over to reconcile_now, which runs the MCP half and then the env half. Each half
 * answers nullopt for failure, false for no change and true for a change, and only two
 * non-failures renew the success time. Both halves write through write_if_changed, which leaves a
 * file with equal text in place, so repeated runs on the same data report no change.
 */
#include "runtime/team_cloud_config/resolver.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "backend/records/team.hpp"
#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/fileio/read.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::runtime::team_cloud_config {

namespace fs = std::filesystem;
using keshd::backend::JsonValue;

namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::team_cloud_config";
constexpr std::string_view kEnvelopeSuffix = ".enc.json";

// Shared by all cache writes of the process, so that two writers of the same file get different
// temporary names.
std::atomic<std::uint64_t> cache_tmp_sequence{0};

// One write lock per team for the MCP cache, never removed.
std::shared_ptr<std::mutex> team_mcp_write_lock(const std::string& team_id) {
  // locks_lock guards only the map lookup. The caller locks the returned mutex after it is
  // released, so a slow write for one team does not hold up another team.
  static std::mutex locks_lock;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard guard(locks_lock);
  auto& lock = locks[team_id];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

// Two-space indentation, members in the cloud's order, UTF-8 kept; no
// trailing newline.
std::expected<std::string, std::string> pretty(const JsonValue& value) {
  // dump throws on a string that is not valid UTF-8. Caught here, it costs one env row or one MCP
  // update instead of unwinding through the coroutine.
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// The id becomes part of a file name, so only lower-case ASCII letters, digits and underscores
// pass: "api_key2" is accepted, while "../x" fails at its first dot and "Key" at its capital. An
// empty id is refused too.
bool key_id_is_safe(std::string_view key_id) {
  if (key_id.empty()) return false;
  for (char c : key_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ends_with_envelope_suffix(std::string_view name) { return name.ends_with(kEnvelopeSuffix); }

// True when the regular file at `path` (not through a link) holds exactly
// `text`; it is then made 0600 when it had another mode.
bool unchanged_made_owner_only(const fs::path& path, const std::string& text) {
  auto file = quorval::fileio::open_regular(path, {.follow_symlink = false});
  if (!file) return false;
  auto existing = quorval::fileio::read_all(file->fd.get(), text.size());
  if (!existing || *existing != text) return false;
  // The mask takes in the set-id and sticky bits besides the permissions. A file with equal text
  // and mode 0644 is changed to 0600 and still counts as unchanged; if fchmod fails, the answer is
  // false and the caller replaces the file.
  if ((file->status.st_mode & 07777) != 0600) return ::fchmod(file->fd.get(), 0600) == 0;
  return true;
}

}  // namespace

fs::path team_cloud_mcp_file(const Layout& layout, std::string_view team_id) {
  return layout.team_cloud_mcp_file(team_id);
}

fs::path team_cloud_secrets_dir(const Layout& layout, std::string_view team_id) {
  return layout.team_cloud_dir(team_id) / "_secrets";
}

// Returns true when the file was replaced, false when it already held the text, and an error
// message otherwise. A file that cannot be read for the comparison is treated as different, so a
// missing one is simply created.
std::expected<bool, std::string> write_if_changed(const fs::path& path, const std::string& text,
                                                  CacheMode mode) {
  if (mode == CacheMode::OwnerOnly) {
    if (unchanged_made_owner_only(path, text)) return false;
  } else if (auto existing = quorval::fileio::read_file(path); existing && *existing == text) {
    return false;
  }
  std::error_code error;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(error.message());
  }
  // For "a.enc.json" in process 4242 with sequence 0 the temporary file is
  // ".a.enc.json.4242.0.tmp", beside its target. Its name ends in ".tmp", so the prune in
  // reconcile_env does not take it for an envelope.
  const std::uint64_t sequence = cache_tmp_sequence.fetch_add(1);
  const std::string name = path.has_filename() ? path.filename().string() : std::string("team-cloud-cache");
  const fs::path temp = path.parent_path() / ("." + name + "." + std::to_string(::getpid()) + "." +
                                              std::to_string(sequence) + ".tmp");
  const bool owner_only = mode == CacheMode::OwnerOnly;
  // Owner-only files get 0600 whatever the umask; others get 0666 less the umask, so 0644 under a
  // umask of 022. The mode of a file being replaced is not carried over.
  auto written = quorval::fileio::replace_file(path, text,
                                               {.mode = owner_only ? mode_t{0600} : mode_t{0666},
                                                .keep_existing_mode = false,
                                                .umask_applies = !owner_only,
                                                .temp_path = temp});
  if (!written) return std::unexpected(written.error().message());
  return true;
}

std::expected<bool, std::string> replace_team_mcp_cache(const Layout& layout, const std::string& team_id,
                                                        const JsonValue& servers) {
  // Held from the comparison to the removal of the older file, so two writers for one team cannot
  // interleave. This function does not suspend, so a plain mutex is enough.
  const std::shared_ptr<std::mutex> lock = team_mcp_write_lock(team_id);
  std::lock_guard guard(*lock);
  JsonValue copied;
  if (servers.is_object()) {
    copied = servers;
  } else if (servers.is_null()) {
    copied = JsonValue::object();
  } else {
    return std::unexpected(std::string("mcpServers must be an object"));
  }
  JsonValue document = JsonValue::object();
  document["mcpServers"] = std::move(copied);
  auto text = pretty(document);
  if (!text) return std::unexpected(std::move(text.error()));
  auto written = write_if_changed(team_cloud_mcp_file(layout, team_id), *text);
  if (!written) return written;
  // Reached only once the current cache file is in place. symlink_status does not follow links, so
  // a link of this name stays. A failed removal is ignored and does not alter the result.
  const fs::path legacy = layout.team_cloud_dir(team_id) / "mcp.opencode.generated.json";
  std::error_code error;
  if (fs::is_regular_file(fs::symlink_status(legacy, error))) fs::remove(legacy, error);
  return written;
}

void log_team_cloud_outcome(const std::string& team_id, bool mcp_changed, bool env_changed) {
  if (!mcp_changed && !env_changed) return;
  log::info(kLogTarget, "team cloud config cache updated",
            {{"team_id", team_id},
             {"mcp_changed", mcp_changed ? "true" : "false"},
             {"env_changed", env_changed ? "true" : "false"}});
}

// Uses the steady clock, so changes to the system time do not stretch or shorten the skip window.
TeamCloudConfigResolver::TeamCloudConfigResolver(Layout layout, std::shared_ptr<keshd::backend::Backend> backend)
    : TeamCloudConfigResolver(std::move(layout), std::move(backend),
                              [] { return std::chrono::steady_clock::now(); }) {}

TeamCloudConfigResolver::TeamCloudConfigResolver(Layout layout, std::shared_ptr<keshd::backend::Backend> backend,
                                                 Clock now)
    : layout_(std::move(layout)), backend_(std::move(backend)), now_(std::move(now)) {}

boost::asio::awaitable<TeamCloudOutcome> TeamCloudConfigResolver::reconcile_now(std::string team_id) {
  // The env half runs even when the MCP half failed, and a failed half is reported as unchanged.
  const std::optional<bool> mcp = co_await reconcile_mcp(team_id);
  const std::optional<bool> env = co_await reconcile_env(team_id);
  // This tests that both halves finished, not that something changed: two results of false still
  // renew the time. After a partial failure the old time stays, so a success too long ago does not
  // hold back the next attempt.
  if (mcp && env) {
    auto guard = co_await last_success_lock_.lock();
    last_success_[team_id] = now_();
  }
  co_return TeamCloudOutcome{.mcp_changed = mcp.value_or(false), .env_changed = env.value_or(false)};
}

boost::asio::awaitable<TeamCloudOutcome> TeamCloudConfigResolver::reconcile(std::string team_id) {
  {
    // The guard ends with this block, as reconcile_now takes the same lock again to store the
    // time.
    auto guard = co_await last_success_lock_.lock();
    auto last = last_success_.find(team_id);
    // The cast drops fractions of a second: with a window of N seconds, an age of N minus 0.1 is
    // skipped and an age of exactly N runs.
    if (last != last_success_.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now_() - last->second) < kReconcileSkipWindow)
      co_return TeamCloudOutcome{};
  }
  co_return co_await reconcile_now(std::move(team_id));
}

boost::asio::awaitable<std::optional<bool>> TeamCloudConfigResolver::reconcile_mcp(const std::string& team_id) {
  auto answer = co_await backend_->team_mcp_config(team_id);
  if (!answer) {
    log::warn(kLogTarget, "team MCP cloud fetch failed; keeping the existing cache",
              {{"team_id", team_id}, {"error", answer.error().message()}});
    co_return std::nullopt;
  }
  // A missing key counts as a failed answer and keeps the cache, unlike a key that holds null,
  // which replace_team_mcp_cache turns into an empty server list.
  if (!answer->is_object() || !answer->contains("mcpServers")) {
    log::warn(kLogTarget, "team MCP response had no mcpServers key; keeping the existing cache",
              {{"team_id", team_id}});
    co_return std::nullopt;
  }
  auto written = replace_team_mcp_cache(layout_, team_id, (*answer)["mcpServers"]);
  if (!written) {
    log::warn(kLogTarget, "failed to write team MCP cache", {{"team_id", team_id}, {"error", written.error()}});
    co_return std::nullopt;
  }
  co_return *written;
}

boost::asio::awaitable<std::optional<bool>> TeamCloudConfigResolver::reconcile_env(const std::string& team_id) {
  auto rows = co_await backend_->team_env_secrets(team_id);
  if (!rows) {
    log::warn(kLogTarget, "team env cloud fetch failed; keeping the existing cache",
              {{"team_id", team_id}, {"error", rows.error().message()}});
    co_return std::nullopt;
  }
  const fs::path dir = team_cloud_secrets_dir(layout_, team_id);
  std::error_code error;
  fs::create_directories(dir, error);
  // Done before the first envelope is written; if the directory cannot be tightened, nothing is
  // written or pruned.
  if (!error) error = private_dir::tighten(dir);
  if (error) {
    log::warn(kLogTarget, "failed to create team env cache dir", {{"team_id", team_id}, {"error", error.message()}});
    co_return std::nullopt;
  }
  bool changed = false;
  // Names of the envelopes that were written or found current in this pass; the prune below spares
  // them.
  std::set<std::string> kept;
  for (const keshd::backend::records::TeamEnvSecretRow& row : *rows) {
    if (!key_id_is_safe(row.key_id)) {
      log::warn(kLogTarget, "skipping team env key with an unexpected id",
                {{"team_id", team_id}, {"key_id", row.key_id}});
      continue;
    }
    auto text = pretty(row.envelope);
    if (!text) {
      log::warn(kLogTarget, "failed to serialize team env envelope",
                {{"team_id", team_id}, {"key_id", row.key_id}, {"error", text.error()}});
      continue;
    }
    const std::string name = row.key_id + std::string(kEnvelopeSuffix);
    auto written = write_if_changed(dir / name, *text, CacheMode::OwnerOnly);
    if (!written) {
      log::warn(kLogTarget, "failed to write team env cache file",
                {{"team_id", team_id}, {"key_id", row.key_id}, {"error", written.error()}});
      continue;
    }
    // The write has already happened above, so the short circuit skips no work; one replaced file
    // is enough to keep the flag set.
    changed = changed || *written;
    kept.insert(name);
  }
  // Stale envelopes go; files of any other name (temporary ones included) stay.
  // A listing that fails part-way ends the prune there.
  std::error_code listing;
  // The error_code forms keep listing failures from throwing, and a directory that cannot be
  // opened skips the loop. With "a.enc.json" kept, "b.enc.json" is removed and the pass reports a
  // change even if no envelope was written.
  for (fs::directory_iterator entry(dir, listing), end; !listing && entry != end; entry.increment(listing)) {
    const std::string name = entry->path().filename().string();
    if (!ends_with_envelope_suffix(name) || kept.contains(name)) continue;
    std::error_code removed;
    if (fs::remove(entry->path(), removed) && !removed) changed = true;
  }
  co_return changed;
}

}  // namespace keshd::runtime::team_cloud_config

#pragma GCC diagnostic pop
