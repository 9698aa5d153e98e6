/*
 * Resolves the release channel, then either compares its latest version with the running one or
 * installs that build and restarts the service. The asynchronous steps from `keshd::update` go
 * through `block_on`, so the rest reads as plain blocking code. Failures from the different layers
 * are turned into an `UpdateCommandError` and returned, while progress and results are written to
 * the stream. A restart is attempted only after a finished install, never after a check or an
 * up-to-date or skipped outcome.
 */
#include "cli/update/update.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <variant>

#include "core/layout.hpp"
#include "daemon/service.hpp"
#include "update/channel.hpp"
#include "update/install.hpp"
#include "update/managed_binary.hpp"
#include "update/manifest.hpp"
#include "update/semver.hpp"
#include "update/update.hpp"

namespace keshd::cli {
namespace update {
namespace {

namespace asio = boost::asio;
namespace su = keshd::update;

using Result = std::expected<void, UpdateCommandError>;

UpdateCommandError from(su::UpdateError error) {
  return {error.message(), error.causes()};
}

UpdateCommandError message(std::string text) {
  return {std::move(text), {}};
}

// Runs one step of the self-update to completion on a runtime of its own.
template <class T>
std::expected<T, UpdateCommandError> block_on(asio::awaitable<std::expected<T, su::UpdateError>> step) {
  try {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(step), asio::use_future);
    // Must come before `done.get()`: the coroutine advances only inside `run()`, on this thread,
    // so waiting on the future first would block forever.
    io.run();
    // Rethrows an exception that escaped the coroutine, and the catch below turns it into an
    // ordinary error.
    auto result = done.get();
    if (!result) return std::unexpected(from(std::move(result.error())));
    return std::move(*result);
  } catch (const std::exception& error) {
    return std::unexpected(message(error.what()));
  }
}

Result check_only(const std::string& base, std::ostream& out) {
  auto fetched = block_on(su::fetch_manifest(base));
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  const std::string latest = su::normalize_version(fetched->manifest.version);
  const std::string_view running = su::running_version();
  out << "channel  " << base << "\n";
  out << "current  " << running << "\n";
  out << "latest   " << latest << "\n";
  // Tested before the versions are compared, so a newer release without a build for this platform
  // is not announced as available.
  if (!fetched->manifest.platforms.contains(std::string(su::platform_key()))) {
    out << "That release has no build for " << su::platform_key() << ".\n";
  } else if (su::is_newer(latest, running)) {
    out << "An update is available: run `keshd update`.\n";
  } else {
    out << "keshd is up to date.\n";
  }
  return {};
}

// A daemon that is stopped or runs unmanaged counts as success and only changes the message. On an
// error the new binary is already in place, and nothing here rolls it back.
Result restart(const Layout& layout, const std::string& version, std::ostream& out) {
  auto restarted = keshd::daemon::service::restart_installed(layout);
  if (!restarted) return std::unexpected(message(restarted.error().message));
  switch (*restarted) {
    case keshd::daemon::service::ServiceRestart::Restarted:
      out << "restarted the keshd service on " << version << ".\n";
      break;
    case keshd::daemon::service::ServiceRestart::NotRunning:
      out << "keshd is not running; it starts on " << version << " next time.\n";
      break;
    case keshd::daemon::service::ServiceRestart::RunningUnmanaged:
      out << "keshd is running outside a service manager; restart it to run " << version
          << ": keshd stop && keshd start\n";
      break;
  }
  return {};
}

Result install_latest(const Layout& layout, const Options& options, const std::string& base,
                      std::ostream& out) {
  auto binary = su::managed_binary(layout);
  if (!binary) return std::unexpected(message(binary.error()));
  out << "checking " << su::manifest_url(base) << "\n";
  // Shows the line before the blocking download begins.
  out.flush();

  auto outcome = block_on(su::update_installed(*binary, base, options.force, false));
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  if (const auto* current = std::get_if<su::UpToDate>(&*outcome)) {
    out << "keshd " << current->current << " is up to date (the channel has " << current->latest << ").\n";
    return {};
  }
  if (const auto* skipped = std::get_if<su::Skipped>(&*outcome)) {
    out << "skipped keshd " << skipped->version << ".\n";
    return {};
  }
  // The other two outcomes have returned by now. A new alternative in the variant needs its own
  // branch above, or `std::get` throws here, outside the catch in `block_on`.
  const auto& installed = std::get<su::Installed>(*outcome);
  out << "installed keshd " << installed.to << " at " << binary->string() << " (was " << installed.from
      << "; the previous binary is kept at " << su::sibling(*binary, "old").string() << ")\n";
  if (options.no_restart) {
    out << "The running daemon is unchanged; restart it to run " << installed.to << ".\n";
    return {};
  }
  return restart(layout, installed.to, out);
}

}  // namespace

// A missing channel is an error for `--check` too, since both paths need the base address.
Result run(const Layout& layout, const Options& options, std::ostream& out) {
  const auto base = su::channel_base();
  if (!base) {
    return std::unexpected(message(
        "this keshd build has no release channel to update from (source builds and container images are "
        "rebuilt instead); set KESHD_UPDATE_BASE_URL to point at one"));
  }
  return options.check ? check_only(*base, out) : install_latest(layout, options, *base, out);
}

}  // namespace update

}  // namespace keshd::cli
