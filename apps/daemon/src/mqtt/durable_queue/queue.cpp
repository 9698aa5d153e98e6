/*
 * Creates a log's folder and replays the log line by line, decoding records and handing them to
 * the queue's step. A record that can't be decoded or applied stops the replay, unless it is the
 * last line, which is cut off the file instead.
 */
#include "mqtt/durable_queue/queue.hpp"

#include <fmt/format.h>
#include <string>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/private_dir.hpp"

namespace keshd::mqtt::durable_queue {

namespace {
constexpr std::string_view kLogTarget = "keshd::mqtt::durable_queue";

}  // namespace

std::error_code create_log_directory(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  return private_dir::create(parent);
}

std::expected<void, Error> replay_queue(const std::filesystem::path& path, const RecordStep& step) {
  bool torn = false;
  auto read = read_log(path, [&](const LogLine& line) -> std::expected<void, Error> {
    if (torn) return {};
    const auto text = keshd::text::trim_ascii(line.text);
    if (text.empty()) return {};
    std::string fault;
    if (auto record = decode_line(text)) {
      auto applied = step(*record);
      if (applied) return {};
      fault = applied.error();
    } else {
      fault = record.error();
    }
    // A fault earlier in the file can't come from an interrupted append, so it fails the open.
    if (!line.last)
      return std::unexpected(
          invalid_data(fmt::format("malformed durable queue record at line {}: {}", line.number, fault)));
    // Cut before warning: if the cut fails, the replay fails with that error and nothing is logged
    // as ignored.
    if (auto cut = truncate_torn_tail(path, line.offset); !cut) return cut;
    log::warn(kLogTarget, "ignoring torn final durable MQTT queue record",
              {{"path", path.string()}, {"line", std::to_string(line.number)}, {"error", fault}});
    torn = true;
    return {};
  });
  return read;
}

}  // namespace keshd::mqtt::durable_queue
