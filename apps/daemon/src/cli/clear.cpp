/*
 * Deletes the active team's directory and daemon.toml under a daemon home. The run goes one way:
 * collect the paths that exist, take the single-instance lock, list them, ask unless forced, then
 * remove them one by one. Finding nothing and being told no both count as success; a lock, stream
 * or removal failure comes back as one error text that starts with the home path.
 */
#include "cli/clear.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <istream>
#include <ostream>
#include <system_error>

#include "core/error.hpp"
#include "core/layout.hpp"
#include "daemon/lock.hpp"
#include "quorval/runtime_env/keshd_layout.hpp"

namespace keshd::cli::clear {
namespace {

namespace fs = std::filesystem;
namespace layout = quorval::runtime_env::keshd_layout;

// The cast to unsigned char matters because std::tolower is undefined for negative char values,
// which UTF-8 bytes can be. An answer of " YES\r" becomes "yes"; blank input becomes an empty
// string.
std::string trimmed_lower(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  std::string out(text.substr(first, last - first + 1));
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Removes one candidate: a directory with everything below it, else the file.
std::error_code remove_candidate(const fs::path& path) {
  std::error_code error;
  // The error set by this test does not leak out: whichever removal follows overwrites it. A path
  // that vanished in the meantime counts as removed, since neither removal call treats a missing
  // path as an error.
  if (fs::is_directory(path, error)) {
    fs::remove_all(path, error);
  } else {
    fs::remove(path, error);
  }
  return error;
}

}  // namespace

std::vector<fs::path> existing_candidates(const fs::path& home) {
  // team_dir maps an id that is not one plain directory name to "_unclaimed",
  // so the removal below can never reach outside teams/.
  const std::vector<fs::path> candidates = {layout::team_dir(home, layout::active_team(home)),
                                            home / "daemon.toml"};
  std::vector<fs::path> existing;
  for (const auto& path : candidates) {
    std::error_code error;
    // The overload with an error code does not throw; on failure it returns false, so a path that
    // cannot be examined is left out like a missing one.
    if (fs::exists(path, error)) existing.push_back(path);
  }
  return existing;
}

std::expected<void, std::string> run(const fs::path& home, bool force, std::istream& in, std::ostream& out,
                                     std::ostream& err) {
  const auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("cannot clear {}: {}", home.string(), why));
  };

  const auto candidates = existing_candidates(home);
  if (candidates.empty()) {
    out << "Nothing to clear.\n" << std::flush;
    return {};
  }

  // Held until the end, also while asking, so no `keshd start` begins meanwhile.
  auto lock =
      keshd::daemon::acquire_daemon_lock_at(home / "run" / "keshd.lock", std::chrono::milliseconds(0));
  if (!lock) return fail(lock.error().message);

  out << "Will remove " << candidates.size() << " file(s):\n";
  for (const auto& path : candidates)
    out << "  - " << path.string() << '\n';

  if (!force) {
    out << "Proceed? [y/N]: " << std::flush;
    // The question must have reached the output before an answer is read, or a reply could approve
    // a list nobody saw.
    if (!out) return fail("cannot write to standard output");
    std::string answer;
    std::getline(in, answer);
    // End of input is not bad(): the answer just stays empty, which is neither "y" nor "yes", so a
    // closed stdin aborts.
    if (in.bad()) return fail("cannot read from standard input");
    const std::string reply = trimmed_lower(answer);
    if (reply != "y" && reply != "yes") {
      out << "Aborted.\n" << std::flush;
      return {};
    }
  }

  std::vector<std::string> failures;
  // A failure does not stop the loop, so daemon.toml is still tried when the team directory could
  // not be removed.
  for (const auto& path : candidates) {
    if (const auto error = remove_candidate(path)) {
      const std::string text = os_error_text(error);
      err << "✗ " << path.string() << ": " << text << '\n' << std::flush;
      failures.push_back(fmt::format("{}: {}", path.string(), text));
    } else {
      out << "✓ removed " << path.string() << '\n' << std::flush;
    }
  }
  if (!failures.empty()) {
    // Failures "a: x" and "b: y" join to "a: x\n  b: y"; the format string below supplies the
    // indent of the first one.
    std::string joined;
    for (const auto& failure : failures)
      joined += (joined.empty() ? "" : "\n  ") + failure;
    return fail(fmt::format("failed to remove {} file(s):\n  {}", failures.size(), joined));
  }
  out << "Done. Run `keshd init <quorval://invite?token=...>` to re-onboard.\n" << std::flush;
  return {};
}

}  // namespace keshd::cli::clear
