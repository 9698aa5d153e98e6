#pragma once

// The file side of a runtime's event history: a file is a run of records,
// each a 4-byte big-endian payload length followed by that many payload
// bytes, with no header, trailer or checksum.
//
// Files are owner-only (0600) and are never reached through a symbolic link,
// a FIFO or a folder at their name: reads and appends refuse anything that is
// not a regular file. Appends are not synced; a record cut short by a crash or
// a failed write is cut off before the next record is written, so it can never
// swallow the records that follow it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace keshd::history::store {

inline constexpr std::size_t kHeaderBytes = 4;

// Where one complete record lies in a file: the offset of its length header
// and the payload's length.
struct RecordSpan {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;

  std::uint64_t end() const { return offset + kHeaderBytes + length; }
  bool operator==(const RecordSpan&) const = default;
};

struct RecordScan {
  std::vector<RecordSpan> records;
  // The end of the last complete record; bytes after it are a torn tail.
  std::uint64_t end = 0;
};

// Walks the records from offset 0 and stops at the first one whose header or
// payload runs past the end of `bytes`.
RecordScan scan_records(std::string_view bytes);

// The payload bytes of a record inside `bytes`, or none when it runs past the
// end.
std::optional<std::string_view> record_payload(std::string_view bytes, std::uint64_t offset);

// Header and payload as they are written. Payloads longer than 4 GiB - 1
// cannot be framed.
std::optional<std::string> frame_record(std::string_view payload);

// The whole file, with a cap: a file larger than `max_bytes`, or one that is
// not a regular file reached without a link, is an error.
std::expected<std::string, std::error_code> read_history_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes);

// The size of the regular file at `path` (a link is not followed); 0 when
// there is none or its status cannot be read.
std::uint64_t history_file_size(const std::filesystem::path& path);

struct AppendError {
  enum class Step { Open, Write };
  Step step = Step::Open;
  std::error_code code;
};

// Writes `framed` at the end of the file, creating it when missing; the file
// is made 0600 whatever mode it had.
// With `good_end` (where the last complete record known to the caller ends),
// bytes beyond it are cut off first. Returns the offset the record was
// written at.
std::expected<std::uint64_t, AppendError> append_record(const std::filesystem::path& path,
                                                        std::optional<std::uint64_t> good_end,
                                                        std::string_view framed);

// Replaces the file with `bytes` (0600) through the temporary file
// `temp_path` beside it; a stale temporary file left there by a crash is
// removed first.
std::expected<void, std::error_code> rewrite_history_file(const std::filesystem::path& path,
                                                          const std::filesystem::path& temp_path,
                                                          std::string_view bytes);

}  // namespace keshd::history::store
