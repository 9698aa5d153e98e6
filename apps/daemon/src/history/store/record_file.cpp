/*
 * Turns payloads into length-prefixed records and back, and does the disk work for files made of
 * them. Scanning and framing work purely on bytes in memory; the other functions touch the file
 * system. The end found by scan_records comes back to append_record as good_end, which is how a
 * torn tail is cut before new data follows it. Rewriting goes through a temporary file instead of
 * changing the old one in place.
 */
#include "history/store/record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/fileio/read.hpp"

namespace keshd::history::store {

namespace fileio = quorval::fileio;

namespace {

constexpr mode_t kFileMode = 0600;

// Must run straight after the failing call, before anything else can change errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

std::uint32_t read_length(std::string_view bytes, std::uint64_t offset) {
  std::uint32_t length = 0;
  // The first byte is the most significant: 00 00 01 02 gives 258. The cast keeps bytes from 0x80
  // up from being sign-extended over the higher bits. Callers check beforehand that four bytes are
  // there.
  for (std::size_t i = 0; i < kHeaderBytes; ++i)
    length = (length << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return length;
}

}  // namespace

RecordScan scan_records(std::string_view bytes) {
  RecordScan scan;
  std::uint64_t offset = 0;
  // The offset never passes bytes.size(), so the subtraction cannot wrap. In 10 bytes whose first
  // header says 2, that record ends at 6; if the header at 6 says 5, its end of 15 lies past 10
  // and the scan stops with its end at 6.
  while (bytes.size() - offset >= kHeaderBytes) {
    const RecordSpan record{offset, read_length(bytes, offset)};
    if (record.end() > bytes.size()) break;
    scan.records.push_back(record);
    offset = record.end();
  }
  scan.end = offset;
  return scan;
}

std::optional<std::string_view> record_payload(std::string_view bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < kHeaderBytes) return std::nullopt;
  const RecordSpan record{offset, read_length(bytes, offset)};
  if (record.end() > bytes.size()) return std::nullopt;
  return bytes.substr(offset + kHeaderBytes, record.length);
}

std::optional<std::string> frame_record(std::string_view payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string framed;
  framed.reserve(kHeaderBytes + payload.size());
  // Most significant byte first, the order read_length expects: a length of 258 is written as 00
  // 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8)
    framed.push_back(static_cast<char>((length >> shift) & 0xFF));
  framed.append(payload);
  return framed;
}

std::expected<std::string, std::error_code> read_history_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
  auto bytes = fileio::read_file(path, {.max_bytes = max_bytes, .follow_symlink = false});
  if (!bytes) return std::unexpected(bytes.error().code);
  return std::move(*bytes);
}

std::uint64_t history_file_size(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<std::uint64_t, AppendError> append_record(const std::filesystem::path& path,
                                                        std::optional<std::uint64_t> good_end,
                                                        std::string_view framed) {
  using Step = AppendError::Step;
  // O_NONBLOCK: a FIFO at the name must not hold the daemon's loop.
  auto fd = fileio::open_fd(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, kFileMode);
  if (!fd) return std::unexpected(AppendError{Step::Open, fd.error()});
  struct stat info {};
  // Checked on the open descriptor, so the file examined is the very one written to.
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(AppendError{Step::Open, last_error()});
  if (!S_ISREG(info.st_mode))
    return std::unexpected(AppendError{Step::Open, std::make_error_code(std::errc::invalid_argument)});
  // A file left by an earlier build may carry the umask's wider mode.
  if ((info.st_mode & 07777) != kFileMode && ::fchmod(fd->get(), kFileMode) != 0)
    return std::unexpected(AppendError{Step::Open, last_error()});
  // Once the file is known to be regular the flag has done its work, and it is cleared so that
  // write_all gets an ordinary blocking descriptor.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags == -1 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) == -1)
    return std::unexpected(AppendError{Step::Open, last_error()});

  auto offset = static_cast<std::uint64_t>(info.st_size);
  // Bytes after the last complete record are what a crash or a failed write
  // left; a record written after them would be read as part of them.
  if (good_end && offset > *good_end) {
    // With good_end at 104 and 150 bytes on disk, 46 bytes are cut and the new record starts at
    // 104.
    if (fileio::retry_eintr([&] { return ::ftruncate(fd->get(), static_cast<off_t>(*good_end)); }) != 0)
      return std::unexpected(AppendError{Step::Write, last_error()});
    offset = *good_end;
  }
  // The file is opened without O_APPEND and starts at position 0, so without this seek the write
  // would overwrite the oldest records.
  if (::lseek(fd->get(), static_cast<off_t>(offset), SEEK_SET) == -1)
    return std::unexpected(AppendError{Step::Write, last_error()});
  if (auto written = fileio::write_all(fd->get(), framed); !written)
    return std::unexpected(AppendError{Step::Write, written.error()});
  // Some file systems report a write error only at close, so the record counts as stored only when
  // this succeeds too.
  if (auto closed = fileio::close_fd(std::move(*fd)); !closed)
    return std::unexpected(AppendError{Step::Write, closed.error()});
  return offset;
}

std::expected<void, std::error_code> rewrite_history_file(const std::filesystem::path& path,
                                                          const std::filesystem::path& temp_path,
                                                          std::string_view bytes) {
  // The daemon is the only writer, so a temporary file already there is
  // what a crash in an earlier trim left.
  if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return fileio::replace_file(path, bytes, {.mode = kFileMode, .temp_path = temp_path});
}

}  // namespace keshd::history::store
