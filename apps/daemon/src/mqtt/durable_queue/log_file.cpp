#include "mqtt/durable_queue/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <string>

#include "mqtt/durable_queue/records.hpp"
#include "quorval/fileio/io.hpp"

namespace keshd::mqtt::durable_queue {

namespace fileio = quorval::fileio;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr mode_t kLogMode = 0600;

std::unexpected<Error> system_error() {
  return std::unexpected(io_error(std::error_code(errno, std::system_category())));
}

// Where UTF-8 in `text` first goes wrong, or nothing.
std::optional<std::string> utf8_fault(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    if (i + length > text.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
      code = (code << 6) | (next & 0x3F);
    }
    const bool overlong =
        (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, i);
    i += length;
  }
  return std::nullopt;
}

bool is_regular(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Opens a log for writing (and reading its last byte). It never follows a symlink and never waits on a
// FIFO; anything but a regular file is refused.
constexpr std::size_t kWriteBatch = 64 * 1024;

// An open log with its length when opened, and whether this open made it.
struct OpenedLog {
  fileio::UniqueFd fd;
  std::uint64_t size = 0;
  bool created = false;
};

// Opens a regular file for writing; non-blocking while opening, so that a
// FIFO put in its place cannot hang the worker.
std::expected<OpenedLog, Error> open_log_for_write(const std::filesystem::path& path, int flags) {
  auto fd = fileio::open_fd(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | flags, kLogMode);
  if (!fd) return std::unexpected(io_error(fd.error()));
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return system_error();
  if (!S_ISREG(info.st_mode))
    return std::unexpected(io_error(std::make_error_code(std::errc::invalid_argument)));
  const int status = ::fcntl(fd->get(), F_GETFL);
  if (status == -1 || ::fcntl(fd->get(), F_SETFL, status & ~O_NONBLOCK) == -1) return system_error();
  return OpenedLog{std::move(*fd), static_cast<std::uint64_t>(info.st_size), (flags & O_EXCL) != 0};
}

// Opens the log, creating it when missing. Trying the existing file first
// tells, without a separate look, whether this append made the file.
std::expected<OpenedLog, Error> open_log_for_append(const std::filesystem::path& path) {
  for (;;) {
    auto opened = open_log_for_write(path, 0);
    if (opened || opened.error().code != std::errc::no_such_file_or_directory) return opened;
    auto created = open_log_for_write(path, O_CREAT | O_EXCL);
    // Made by someone else in between: open that one.
    if (!created && created.error().code == std::errc::file_exists) continue;
    return created;
  }
}

std::expected<void, Error> full_sync(int fd) {
  if (auto synced = fileio::sync_fd(fd); !synced) return std::unexpected(io_error(synced.error()));
  return {};
}

std::expected<void, Error> write_text(int fd, std::string_view text) {
  if (auto written = fileio::write_all(fd, text); !written) return std::unexpected(io_error(written.error()));
  return {};
}

std::expected<void, Error> close_log(fileio::UniqueFd fd) {
  if (auto closed = fileio::close_fd(std::move(fd)); !closed)
    return std::unexpected(io_error(closed.error()));
  return {};
}

// A last line without its line feed is what a torn append leaves, and it may
// end inside a character: it goes to the owner's decoder, which refuses text
// that is not UTF-8, so that it is cut like any other torn tail.
std::expected<void, Error> hand_line(const LineStep& step, std::string& line, std::uint64_t number,
                                     std::uint64_t offset, bool last) {
  const bool torn_candidate = last && !line.ends_with('\n');
  if (auto fault = torn_candidate ? std::nullopt : utf8_fault(line))
    return std::unexpected(
        invalid_data(fmt::format("invalid UTF-8 in durable log line {}: {}", number, *fault)));
  return step(LogLine{line, number, offset, last});
}

}  // namespace

std::expected<void, Error> read_log(const std::filesystem::path& path, const LineStep& step) {
  if (!is_regular(path)) return {};
  auto fd = fileio::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(io_error(fd.error()));
  std::array<char, kReadBuffer> buffer{};
  std::string line;
  std::uint64_t number = 1;
  std::uint64_t offset = 0;
  bool line_done = false;  // `line` holds a complete line not yet handed on
  while (true) {
    auto got = fileio::read_some(fd->get(), buffer);
    if (!got) return std::unexpected(io_error(got.error()));
    if (*got == 0) break;
    std::string_view chunk(buffer.data(), *got);
    while (!chunk.empty()) {
      if (line_done) {
        // A byte follows the finished line, so it is not the last one.
        if (auto handed = hand_line(step, line, number, offset, false); !handed) return handed;
        offset += line.size();
        ++number;
        line.clear();
        line_done = false;
      }
      const auto feed = chunk.find('\n');
      const std::size_t take = feed == std::string_view::npos ? chunk.size() : feed + 1;
      const std::size_t without_feed = line.size() + (feed == std::string_view::npos ? take : take - 1);
      if (without_feed > kMaxRecordBytes)
        return std::unexpected(
            invalid_data(fmt::format("durable log line {} exceeds {} bytes", number, kMaxRecordBytes)));
      line.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      line_done = feed != std::string_view::npos;
    }
  }
  if (!line.empty()) return hand_line(step, line, number, offset, true);
  return {};
}

std::expected<void, Error> truncate_torn_tail(const std::filesystem::path& path, std::uint64_t length) {
  auto fd = fileio::open_fd(path, O_WRONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(io_error(fd.error()));
  if (fileio::retry_eintr([&] { return ::ftruncate(fd->get(), static_cast<off_t>(length)); }) != 0)
    return system_error();
  if (auto synced = full_sync(fd->get()); !synced) return synced;
  return close_log(std::move(*fd));
}

std::expected<void, Error> sync_parent_directory(const std::optional<std::filesystem::path>& directory) {
  if (!directory) return {};
  const auto& dir = directory->empty() ? std::filesystem::path(".") : *directory;
  auto fd = fileio::open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(io_error(fd.error()));
  if (auto synced = full_sync(fd->get()); !synced) return synced;
  return close_log(std::move(*fd));
}

std::uint64_t log_length(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<std::uint64_t, Error> append_line(const std::filesystem::path& path, std::uint64_t good_end,
                                                std::string_view line) {
  if (line.size() > kMaxRecordBytes)
    return std::unexpected(
        invalid_input(fmt::format("durable MQTT queue record exceeds {} bytes", kMaxRecordBytes)));
  auto opened = open_log_for_append(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->fd.get();
  std::uint64_t end = opened->size;
  // Bytes after the last complete record are what a failed append left; they
  // are in no one's memory, and a record joined onto them would be unreadable.
  if (end > good_end) {
    if (fileio::retry_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(good_end)); }) != 0)
      return system_error();
    end = good_end;
  }
  std::string record;
  record.reserve(line.size() + 2);
  if (end > 0) {
    char last = '\n';
    if (fileio::retry_eintr([&] { return ::pread(fd, &last, 1, static_cast<off_t>(end - 1)); }) != 1)
      return system_error();
    if (last != '\n') record.push_back('\n');
  }
  const std::size_t prefix = record.size();
  record.append(line);
  record.push_back('\n');
  if (::lseek(fd, static_cast<off_t>(end), SEEK_SET) == -1) return system_error();
  // The record and its line feed in one write.
  if (auto written = write_text(fd, record); !written) return std::unexpected(written.error());
  if (auto synced = full_sync(fd); !synced) return std::unexpected(synced.error());
  if (auto closed = close_log(std::move(opened->fd)); !closed) return std::unexpected(closed.error());
  if (opened->created)
    if (auto synced = sync_parent_directory(path.parent_path()); !synced)
      return std::unexpected(synced.error());
  return end + prefix + line.size() + 1;
}

std::expected<std::uint64_t, Error> rewrite_log(const std::filesystem::path& path,
                                                const std::vector<std::string>& lines) {
  std::filesystem::path temp = path;
  temp.replace_extension("log.tmp");
  std::uint64_t length = 0;
  auto attempt = [&]() -> std::expected<void, Error> {
    auto opened = open_log_for_write(temp, O_CREAT | O_TRUNC);
    if (!opened) return std::unexpected(opened.error());
    const int fd = opened->fd.get();
    // A file left by a crashed rewrite may have had other rights.
    if (::fchmod(fd, kLogMode) != 0) return system_error();
    // Lines go out in batches of about kWriteBatch bytes, not two writes each.
    std::string batch;
    for (const auto& line : lines) {
      batch.append(line);
      batch.push_back('\n');
      length += line.size() + 1;
      if (batch.size() >= kWriteBatch) {
        if (auto written = write_text(fd, batch); !written) return written;
        batch.clear();
      }
    }
    if (auto written = write_text(fd, batch); !written) return written;
    if (auto synced = full_sync(fd); !synced) return synced;
    if (auto closed = close_log(std::move(opened->fd)); !closed) return closed;
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) return std::unexpected(io_error(ec));
    return sync_parent_directory(path.parent_path());
  };
  auto done = attempt();
  if (!done) {
    std::error_code ignored;
    if (is_regular(temp)) std::filesystem::remove(temp, ignored);
    return std::unexpected(done.error());
  }
  return length;
}

}  // namespace keshd::mqtt::durable_queue
