/*
 * Keeps the process id as decimal text, written whole and read back through a strict parser.
 * Surrounding blanks are trimmed, but stray text inside makes the file an error rather than a
 * shorter number. Only the 32-bit range is checked, so zero and negative numbers come back as
 * records too.
 */
#include "daemon/pidfile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "core/private_dir.hpp"
#include "core/text.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/read.hpp"

namespace keshd::daemon {
std::expected<void, std::error_code> write_pidfile(const Layout& layout) {
  const std::filesystem::path path = layout.pid_file();
  if (const std::error_code error = private_dir::create(path.parent_path())) return std::unexpected(error);

  // Replaced as a whole, so a reader never sees a half-written number;
  // readable by all, as `status` and `stop` of any user may read it.
  return quorval::fileio::replace_file(path, std::to_string(::getpid()), {.mode = 0644});
}

void remove_pidfile(const Layout& layout) {
  ::unlink(layout.pid_file().c_str());
}

std::expected<std::int32_t, std::string> parse_pid(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected("invalid digit found in string");
  }
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    // The range is tested after each digit, so the 64-bit value stays near 21 billion at most and
    // cannot overflow. "2147483648" fails on its last digit, while "-2147483648" passes, as the
    // negative range reaches one further.
    value = value * 10 + (c - '0');
    if (!negative && value > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected("number too large to fit in target type");
    }
    if (negative && -value < std::numeric_limits<std::int32_t>::min()) {
      return std::unexpected("number too small to fit in target type");
    }
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::expected<std::optional<PidRecord>, ProcessError> read_pidfile(const Layout& layout) {
  const std::filesystem::path path = layout.pid_file();
  struct stat status {};
  // Whatever makes stat fail counts as no pid file; a file that is there but cannot be read is an
  // error.
  if (::stat(path.c_str(), &status) != 0) return std::optional<PidRecord>();
  auto text = quorval::fileio::read_file(path);
  if (!text) return std::unexpected(ProcessError::os(text.error().code));
  auto pid = parse_pid(text::trim_ascii(*text));
  if (!pid) return std::unexpected(ProcessError{"bad pid in " + path.string() + ": " + pid.error(), {}});
  return PidRecord{*pid, path};
}

}  // namespace keshd::daemon
