#pragma once

// File work of a durable log: the line reader with its torn-tail cut, the
// durable append and the rewrite through a temporary file. No descriptor stays
// open between calls. Logs are owner-only (0600) in owner-only folders.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/durable_queue/error.hpp"

namespace keshd::mqtt::durable_queue {

struct LogLine {
  std::string_view text;  // with its line feed, if it has one
  std::uint64_t number = 0;
  std::uint64_t offset = 0;
  bool last = false;
};

using LineStep = std::function<std::expected<void, Error>(const LogLine&)>;

// Reads every line of `path` and hands it to `step`; a path that is not a
// regular file (absent, folder, FIFO, symlink) has nothing to read. A line
// that is not UTF-8 stops the read, except a last line without its line feed,
// which is handed on as it is (the step's decoder refuses it as torn).
std::expected<void, Error> read_log(const std::filesystem::path& path, const LineStep& step);

std::expected<void, Error> truncate_torn_tail(const std::filesystem::path& path, std::uint64_t length);
std::expected<void, Error> sync_parent_directory(const std::optional<std::filesystem::path>& directory);

// The length of the regular file at `path`, 0 when it is absent.
std::uint64_t log_length(const std::filesystem::path& path);

// Appends `line` and a line feed, synced before it returns. `good_end` is
// where the last known complete record ends: bytes a failed append left after
// it are cut off, and a missing line feed there is added, so the new record
// starts a line of its own. Returns the new length of the file.
std::expected<std::uint64_t, Error> append_line(const std::filesystem::path& path, std::uint64_t good_end,
                                                std::string_view line);

// Replaces the log with `lines` (each written with a line feed) through
// "<name>.log.tmp"; returns the new length.
std::expected<std::uint64_t, Error> rewrite_log(const std::filesystem::path& path,
                                                const std::vector<std::string>& lines);

}  // namespace keshd::mqtt::durable_queue
