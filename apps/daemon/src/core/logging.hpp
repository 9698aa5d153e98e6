#pragma once

// The daemon's log file: logs/keshd.log, renamed to keshd.log.1, .2, ...
// before a write would make it larger than its limit, and the settings of
// that limit from the `log` table of daemon.toml. Nothing here reports an
// error: unreadable settings give the defaults and a write that fails is
// dropped (the log itself is what failed).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace keshd::logging {

inline constexpr std::uint64_t kDefaultMaxBytes = 33'554'432;  // 32 MiB
inline constexpr std::uint64_t kMinMaxBytes = 4'096;
inline constexpr std::uint32_t kDefaultKeep = 2;
inline constexpr std::uint32_t kMaxKeep = 16;

struct LogSettings {
  std::uint64_t max_bytes = kDefaultMaxBytes;
  std::uint32_t keep = kDefaultKeep;
  bool operator==(const LogSettings&) const = default;
};

// `max_bytes` (at least 4096) and `keep` (1 to 16) of the `log` table in the
// daemon.toml at `config_path`. A file that is missing, unreadable or not a
// valid document, or a value of the wrong type or range, gives the defaults
// for both.
LogSettings settings_from(const std::filesystem::path& config_path);

class RotatingLogWriter;

// A shared handle on one live log file. Every writer made from it shares the
// same file, size count and lock, so events from many threads never
// interleave.
class RotatingLog {
 public:
  // Opens nothing yet; raises max_bytes to 4096 and keep to 1 when smaller.
  RotatingLog(std::filesystem::path path, std::uint64_t max_bytes, std::uint32_t keep);

  RotatingLogWriter writer() const;

  // "<live path>.<n>": old file n, 1 the newest.
  static std::filesystem::path rotated(const std::filesystem::path& path, std::uint32_t n);

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

class RotatingLogWriter {
 public:
  // Appends one formatted event, rotating first when it would cross the
  // limit. Never fails: an event that cannot be written is dropped.
  void write_all(std::string_view bytes) const;

 private:
  friend class RotatingLog;
  explicit RotatingLogWriter(std::shared_ptr<RotatingLog::Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<RotatingLog::Inner> inner_;
};

// Makes the daemon's logger the process-wide default: one line per event to
// keshd.log in `logs_dir` (settings from the daemon.toml at `config_path`)
// and, when standard output is a terminal, the same events there. Level info
// unless SPDLOG_LEVEL says otherwise. `extra_sinks` (error reporting) get
// every event too. Returns the log it writes to.
RotatingLog install_daemon_logging(const std::filesystem::path& config_path,
                                   const std::filesystem::path& logs_dir,
                                   const std::vector<std::shared_ptr<spdlog::sinks::sink>>& extra_sinks = {});

}  // namespace keshd::logging
