#include "daemon/pidfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "core/unique_fd.hpp"

namespace keshd::daemon {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  std::string text;
  char buffer[256];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<void, std::error_code> write_pidfile(const Layout& layout) {
  const std::filesystem::path path = layout.pid_file();
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error);

  // Written beside the target and renamed over it, so a reader never sees a
  // half-written number.
  static std::atomic<unsigned> sequence{0};
  std::filesystem::path temp = path;
  temp += "." + std::to_string(::getpid()) + "." + std::to_string(sequence++) + ".tmp";
  platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(last_error());
  auto written = write_all(fd.get(), std::to_string(::getpid()));
  fd.reset();
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = std::unexpected(last_error());
  if (!written) ::unlink(temp.c_str());
  return written;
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
  if (::stat(path.c_str(), &status) != 0) return std::optional<PidRecord>();
  auto text = read_all(path);
  if (!text) return std::unexpected(ProcessError::os(text.error()));
  auto pid = parse_pid(trim(*text));
  if (!pid) return std::unexpected(ProcessError{"bad pid in " + path.string() + ": " + pid.error(), {}});
  return PidRecord{*pid, path};
}

}  // namespace keshd::daemon
