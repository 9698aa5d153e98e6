/*
 * Drives one update from the channel query to the swapped-in binary. update_installed fetches the
 * manifest and stops early if the version is not wanted, otherwise install_latest selects, checks
 * and downloads the asset. The blocking install then runs on a private pool thread, where
 * install_recorded passes install a hook that writes the pending boot just before the rename.
 * Failures come back as UpdateError values, and exceptions thrown during the install are turned
 * into one as well.
 */
#include "update/update.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/text.hpp"
#include "update/channel.hpp"
#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/semver.hpp"
#include "update/state.hpp"

namespace keshd::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Installing writes, flushes and runs a child process; it stays off the
// caller's asynchronous threads.
asio::thread_pool& blocking_pool() {
  // Built on first use. Its single thread also means that two installs in this process run one
  // after the other.
  static asio::thread_pool pool(1);
  return pool;
}

using InstallResult = std::expected<void, UpdateError>;

// The state before the pending boot was recorded, to put back when the swap
// does not happen after all.
using PriorState = std::optional<UpdateState>;

void record_pending_boot(const fs::path& dir, const std::string& to_version, PriorState& prior) {
  UpdateState state = load_state(dir);
  // Copied before any change, so the caller can put back exactly what was loaded, including a
  // skipped version.
  prior = state;
  // Installing a version ends an earlier skip, whichever version it named.
  state.skip_version.reset();
  state.pending = PendingBoot{
      .from_version = std::string(running_version()), .to_version = to_version, .boot_attempts = 0};
  // A failed save is only logged: the hook returns nothing, so the swap goes ahead without a
  // recorded probation.
  if (auto saved = save_state(dir, state); !saved) {
    spdlog::warn("record the keshd update; it will not be rolled back if it fails to boot error={}",
                 saved.error().message());
  }
}

// The pending boot is recorded before the swap: a crash right after the
// swap then still leaves the new build on probation.
InstallResult install_recorded(const fs::path& binary, std::string_view bytes, const std::string& version,
                               const ProbeLimits& limits) {
  const fs::path dir = binary.parent_path();
  PriorState prior;
  auto installed = install(binary, bytes, version, limits, [&] { record_pending_boot(dir, version, prior); });
  // `prior` is set only if the hook ran. A build that fails its probe leaves it empty and the
  // state file untouched; a failed rename after the hook puts the old state back. The result of
  // that save is dropped so that the install error is the one reported.
  if (!installed && prior) (void)save_state(dir, *prior);
  return installed;
}

// Takes its arguments by value because the coroutine runs on another thread and must own what it
// uses.
asio::awaitable<InstallResult> install_task(fs::path binary, std::string bytes, std::string version,
                                            ProbeLimits limits) {
  try {
    // Nothing is awaited inside, so the whole install holds the pool thread until it is done.
    co_return install_recorded(binary, bytes, version, limits);
  } catch (const std::exception& error) {
    co_return std::unexpected(UpdateError::of(error.what()).context("the install task panicked"));
  }
}

asio::awaitable<InstallResult> install_off_thread(fs::path binary, std::string bytes, std::string version,
                                                  ProbeLimits limits) {
  co_return co_await asio::co_spawn(
      blocking_pool(), install_task(std::move(binary), std::move(bytes), std::move(version), limits),
      asio::use_awaitable);
}

// Steps after the version checks: pick, fetch, verify and install the build.
asio::awaitable<std::expected<UpdateOutcome, UpdateError>> install_latest(FetchedManifest fetched,
                                                                          fs::path binary, std::string latest,
                                                                          ProbeLimits limits) {
  auto asset = select_asset(fetched.manifest, latest);
  if (!asset) co_return std::unexpected(std::move(asset.error()));
  // Must come before the download, so that no request goes to an asset URL outside the manifest's
  // origin.
  if (auto checked = check_asset_url(fetched.url, asset->url); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto bytes = co_await download(*asset);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));

  auto installed = co_await install_off_thread(binary, std::move(*bytes), latest, limits);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // running_version() still names the old build here, since the swap changes the file and not this
  // process.
  co_return Installed{std::string(running_version()), latest};
}

}  // namespace

std::string normalize_version(std::string_view version) {
  return std::string(text::strip_leading_v(text::trim(version)));
}

asio::awaitable<std::expected<UpdateOutcome, UpdateError>> update_installed(fs::path binary, std::string base,
                                                                            bool force, bool honour_skip,
                                                                            ProbeLimits limits) {
  auto fetched = co_await fetch_manifest(base);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  std::string latest = normalize_version(fetched->manifest.version);
  const std::string current(running_version());

  // With `force`, an equal or even older channel version goes on to be installed. Without it, a
  // version text that cannot be parsed also ends here as up to date.
  if (!force && !is_newer(latest, current)) co_return UpToDate{current, latest};

  const fs::path dir = binary.parent_path();
  // A bare name such as "keshd" has an empty parent path, and the state file needs a known
  // directory beside the binary.
  if (dir.empty()) co_return std::unexpected(UpdateError::of(binary.string() + " has no parent directory"));
  if (honour_skip) {
    const UpdateState state = load_state(dir);
    // An exact text comparison, and it applies even with `force`: a caller that wants a skipped
    // version must also pass `honour_skip` as false.
    if (state.skip_version && *state.skip_version == latest) co_return Skipped{latest};
  }
  co_return co_await install_latest(std::move(*fetched), std::move(binary), std::move(latest), limits);
}

}  // namespace keshd::update
