/*
 * Counts the starts of a newly installed version in the update state kept beside the binary, and
 * brings the previous binary back once the allowed starts are used up. boot_check() drops a record
 * of another version, adds an attempt or rolls back; mark_boot_healthy() ends the counting by
 * clearing the same pending record. A state that cannot be saved never stops the start.
 */
#include "update/boot_check.hpp"

#include <string>
#include <system_error>

#include "core/error.hpp"
#include "quorval/types/log.hpp"
#include "quorval/types/version.hpp"
#include "update/install.hpp"
#include "update/managed_binary.hpp"
#include "update/state.hpp"

namespace keshd::update {
namespace {

namespace fs = std::filesystem;
namespace log = quorval::types::log;

constexpr std::string_view kTarget = "keshd::self_update";

void warn_error(std::string_view message, const std::string& error) {
  log::warn(kTarget, message, {{"error", error}});
}

// Puts keshd.old back in place of the binary, keeping the failing one as
// keshd.failed: a hard link keeps it, then one rename brings the old build
// back, so a program stands at the binary's path at every moment. On failure
// the error chain, contexts and causes joined by ": ".
std::optional<std::string> restore(const fs::path& binary, const fs::path& backup) {
  const fs::path failed = sibling(binary, "failed");
  std::error_code ignored;
  // A hard link cannot replace an existing name, so a keshd.failed from an earlier rollback has to
  // go first.
  fs::remove(failed, ignored);
  std::error_code error;
  fs::create_hard_link(binary, failed, error);
  if (error) return "move " + binary.string() + " aside: " + os_error_text(error);
  fs::rename(backup, binary, error);
  if (error) {
    // The failing build still stands at the binary's path here; only its second name is dropped.
    fs::remove(failed, ignored);
    return "restore " + backup.string() + ": " + os_error_text(error);
  }
  return std::nullopt;
}

}  // namespace

std::optional<BootRollback> boot_check(const fs::path& binary, std::string_view running_version) {
  const fs::path dir = binary.parent_path();
  UpdateState state = load_state(dir);
  if (!state.pending) return std::nullopt;
  PendingBoot pending = *state.pending;
  // Cleared in memory only. The counting branch puts its copy back before saving, and a failed
  // restore saves nothing, so the record on disk survives both.
  state.pending.reset();

  if (pending.to_version != running_version) {
    // A record of another version is stale.
    if (auto saved = save_state(dir, state); !saved)
      warn_error("clear the keshd update record", os_error_text(saved.error()));
    return std::nullopt;
  }

  // Counting from 0, the first three starts find 0, 1 and 2 and save 1, 2 and 3; the fourth finds
  // 3 and goes on to the rollback. The count is saved before the server has proved anything, so a
  // crash right after still counts.
  if (pending.boot_attempts < kBootAttempts) {
    ++pending.boot_attempts;
    state.pending = pending;
    if (auto saved = save_state(dir, state); !saved)
      warn_error("record an keshd boot attempt", os_error_text(saved.error()));
    return std::nullopt;
  }

  const fs::path backup = sibling(binary, "old");
  std::error_code exists_error;
  // exists() also returns false when the look-up itself fails, and that case gives up on the
  // rollback too.
  if (!fs::exists(backup, exists_error)) {
    log::warn(kTarget,
              "keshd keeps failing to stay up after an update, and there is no previous binary to restore",
              {{"version", pending.to_version}});
    (void)save_state(dir, state);
    return std::nullopt;
  }
  if (auto failure = restore(binary, backup)) {
    // update-state.json stays as it was, so the next start tries again.
    warn_error("restore the previous keshd", *failure);
    return std::nullopt;
  }
  state.skip_version = pending.to_version;
  if (auto saved = save_state(dir, state); !saved)
    warn_error("record the keshd rollback", os_error_text(saved.error()));
  // The running process is still the failing build; only the file at its path has changed, so the
  // caller has to act on this result.
  return BootRollback{.failed = pending.to_version, .restored = pending.from_version, .binary = binary};
}

std::optional<BootRollback> on_boot(const Layout& layout) {
  auto binary = managed_binary(layout);
  if (!binary) return std::nullopt;
  return boot_check(*binary, quorval::types::kVersion);
}

void mark_boot_healthy_at(const fs::path& binary, std::string_view running_version) {
  const fs::path dir = binary.parent_path();
  UpdateState state = load_state(dir);
  // An older build that is still running when an update is installed must not vouch for the new
  // one, so a record of another version stays.
  if (!state.pending || state.pending->to_version != running_version) return;
  state.pending.reset();
  if (auto saved = save_state(dir, state); !saved) {
    warn_error("clear the keshd update record", os_error_text(saved.error()));
    return;
  }
  log::info(kTarget, "keshd update is up and healthy", {{"version", std::string(running_version)}});
}

void mark_boot_healthy(const Layout& layout) {
  auto binary = managed_binary(layout);
  if (!binary) return;
  mark_boot_healthy_at(*binary, quorval::types::kVersion);
}

}  // namespace keshd::update
