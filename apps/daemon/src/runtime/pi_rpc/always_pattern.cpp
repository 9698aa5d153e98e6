/*
 * Looks up the rules file for a worktree, appends the pattern to it and reduces a failure to its
 * display text, so callers need not know the file's error type.
 */
#include "runtime/pi_rpc/always_pattern.hpp"

#include "core/layout.hpp"
#include "runtime/pi_rpc/process/permissions_file.hpp"

namespace keshd::runtime::pi_rpc {

std::expected<void, std::string> persist_always_pattern(const Layout& home, std::string_view worktree,
                                                        std::string_view pattern) {
  const auto written =
      process::append_always_pattern(process::permissions_file_for(home, std::string(worktree)), pattern);
  if (!written) return std::unexpected(written.error().display());
  return {};
}

}  // namespace keshd::runtime::pi_rpc
