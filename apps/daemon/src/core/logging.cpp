#include "core/logging.hpp"

#include <fcntl.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/logging_sink.hpp"
#include "core/private_dir.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/records/toml_value.hpp"

namespace keshd::logging {
namespace {

namespace fs = std::filesystem;
using quorval::fileio::UniqueFd;
using quorval::records::TomlTable;
using quorval::records::TomlValue;

// The `log` table as read on its own: absent keys stay empty, and any value
// that is not an integer in the key's range makes the whole reading fail.
struct LogProbe {
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::uint32_t> keep;
};

// An integer within the type's range; nothing for another type or a number out of range.
template <class Unsigned>
std::optional<Unsigned> read_unsigned(const TomlValue& value) {
  const std::int64_t* number = value.as_integer();
  if (number == nullptr || *number < 0) return std::nullopt;
  if (static_cast<std::uint64_t>(*number) > std::numeric_limits<Unsigned>::max()) return std::nullopt;
  return static_cast<Unsigned>(*number);
}

std::optional<LogProbe> probe(std::string_view text) {
  auto document = quorval::records::parse_toml(text);
  if (!document) return std::nullopt;
  LogProbe out;
  const TomlValue* log = document->find("log");
  if (log == nullptr) return out;
  const TomlTable* table = log->as_table();
  if (table == nullptr) return std::nullopt;
  if (const TomlValue* value = table->find("max_bytes")) {
    out.max_bytes = read_unsigned<std::uint64_t>(*value);
    if (!out.max_bytes) return std::nullopt;
  }
  if (const TomlValue* value = table->find("keep")) {
    out.keep = read_unsigned<std::uint32_t>(*value);
    if (!out.keep) return std::nullopt;
  }
  return out;
}

struct State {
  UniqueFd file;
  std::uint64_t written = 0;
};

}  // namespace

struct RotatingLog::Inner {
  fs::path path;
  std::uint64_t max_bytes;
  std::uint32_t keep;
  std::mutex mutex;
  std::optional<State> state;  // no file until the first event, and after a failure

  std::expected<State, std::error_code> open() const {
    if (path.has_parent_path()) {
      if (const std::error_code error = private_dir::create(path.parent_path()))
        return std::unexpected(error);
    }
    // O_NONBLOCK: a FIFO planted at the log's path must not block the open
    // (and every thread that logs behind it); it is refused below.
    // O_NOFOLLOW: a link planted there must not make the daemon append to
    // whatever it points at.
    auto file = quorval::fileio::open_fd(
        path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0600);
    if (!file) return std::unexpected(file.error());
    struct stat status {};
    if (::fstat(file->get(), &status) != 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
    if (!S_ISREG(status.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // A log left readable by others (an older build made it 0644) is made
    // owner-only before anything more is written to it.
    if ((status.st_mode & 077) != 0 && ::fchmod(file->get(), 0600) != 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
    return State{std::move(*file), static_cast<std::uint64_t>(status.st_size)};
  }

  // Shifts keshd.log.(k-1) to keshd.log.k from the oldest down, then the live
  // file to keshd.log.1. A rename that fails (nothing there yet) is skipped.
  void shift_old_files() const {
    for (std::uint32_t k = keep; k >= 2; --k) {
      ::rename(rotated(path, k - 1).c_str(), rotated(path, k).c_str());
    }
    ::rename(path.c_str(), rotated(path, 1).c_str());
  }

  void write_event(std::string_view bytes) {
    if (bytes.empty()) return;
    std::lock_guard lock(mutex);
    if (!state) {
      auto opened = open();
      if (!opened) return;
      state = std::move(*opened);
    }
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - state->written;
    const std::uint64_t after =
        bytes.size() > room ? std::numeric_limits<std::uint64_t>::max() : state->written + bytes.size();
    if (after > max_bytes) {
      state.reset();
      shift_old_files();
      auto opened = open();
      if (!opened) return;
      state = std::move(*opened);
    }
    if (!quorval::fileio::write_all(state->file.get(), bytes)) {
      state.reset();
      return;
    }
    state->written += bytes.size();
  }
};

LogSettings settings_from(const std::filesystem::path& config_path) {
  const auto text = quorval::fileio::read_file(config_path);
  if (!text) return {};
  const auto read = probe(*text);
  if (!read) return {};
  LogSettings settings;
  if (read->max_bytes) settings.max_bytes = std::max(*read->max_bytes, kMinMaxBytes);
  if (read->keep) settings.keep = std::clamp(*read->keep, std::uint32_t{1}, kMaxKeep);
  return settings;
}

RotatingLog::RotatingLog(std::filesystem::path path, std::uint64_t max_bytes, std::uint32_t keep)
    : inner_(std::make_shared<Inner>()) {
  inner_->path = std::move(path);
  inner_->max_bytes = std::max(max_bytes, kMinMaxBytes);
  inner_->keep = std::max(keep, std::uint32_t{1});
}

RotatingLogWriter RotatingLog::writer() const {
  return RotatingLogWriter(inner_);
}

std::filesystem::path RotatingLog::rotated(const std::filesystem::path& path, std::uint32_t n) {
  std::filesystem::path out = path;
  out += "." + std::to_string(n);
  return out;
}

void RotatingLogWriter::write_all(std::string_view bytes) const {
  inner_->write_event(bytes);
}

RotatingLog install_daemon_logging(const std::filesystem::path& config_path,
                                   const std::filesystem::path& logs_dir,
                                   const std::vector<std::shared_ptr<spdlog::sinks::sink>>& extra_sinks) {
  const LogSettings settings = settings_from(config_path);
  RotatingLog log(logs_dir / "keshd.log", settings.max_bytes, settings.keep);

  std::vector<spdlog::sink_ptr> sinks{std::make_shared<RotatingLogSink>(log.writer())};
  if (::isatty(STDOUT_FILENO) == 1) sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  sinks.insert(sinks.end(), extra_sinks.begin(), extra_sinks.end());

  auto logger = std::make_shared<spdlog::logger>("keshd", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);
  spdlog::cfg::load_env_levels();
  return log;
}

}  // namespace keshd::logging
