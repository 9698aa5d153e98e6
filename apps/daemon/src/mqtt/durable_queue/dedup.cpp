/*
 * Keeps a set of keys in memory in step with a log on disk. Opening replays the log line by line
 * into the set; afterwards a change is written to the log first and applied to the set only once
 * the write has succeeded. good_end_ carries the length of the sound part of the file from one
 * append to the next, and appended_ decides when the log is rewritten from the set.
 */
#include "mqtt/durable_queue/dedup.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <optional>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "mqtt/durable_queue/log_file.hpp"
#include "mqtt/durable_queue/queue.hpp"
#include "mqtt/durable_queue/strict_json.hpp"

namespace keshd::mqtt::durable_queue {

namespace {

using nlohmann::json;
using Fail = std::unexpected<std::string>;

constexpr std::string_view kLogTarget = "keshd::mqtt::durable_queue";

// Reads the older line form. It cannot be confused with a record, which must be a JSON object.
std::expected<std::string, std::string> decode_bare_key(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_string()) return Fail("line is not a JSON string");
  return parsed->get<std::string>();
}

}  // namespace

std::expected<std::string, Error> encode_dedup_record(const DedupRecord& record) {
  std::string out =
      record.kind == DedupRecord::Kind::Insert ? "{\"Insert\":{\"key\":" : "{\"Remove\":{\"key\":";
  try {
    // dump() escapes quotes and control characters, so a line feed inside a key cannot split the
    // record over two lines. It throws on a key that is not UTF-8, which becomes an InvalidData
    // error.
    out += json(record.key).dump();
  } catch (const json::exception& e) {
    return std::unexpected(invalid_data(e.what()));
  }
  out += "}}";
  return out;
}

std::expected<DedupRecord, std::string> decode_dedup_record(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return Fail(parsed.error());
  const json& root = *parsed;
  // Exactly one member is required, since its name selects the kind. Further fields inside the
  // variant's body are ignored.
  if (!root.is_object() || root.size() != 1) return Fail("record is not an object with one variant");
  // An explicit iterator: the key of a structured binding over items() dies with its proxy.
  const auto entry = root.begin();
  const std::string& name = entry.key();
  DedupRecord record;
  if (name == "Insert") {
    record.kind = DedupRecord::Kind::Insert;
  } else if (name == "Remove") {
    record.kind = DedupRecord::Kind::Remove;
  } else {
    return Fail(fmt::format("unknown variant `{}`", name));
  }
  const json& body = entry.value();
  if (!body.is_object()) return Fail(fmt::format("variant `{}` is not an object", name));
  const auto key = body.find("key");
  if (key == body.end()) return Fail("missing field `key`");
  if (!key->is_string()) return Fail("field `key` is not a string");
  record.key = key->get<std::string>();
  return record;
}

std::string dedup_key(std::string_view topic, std::string_view message_id) {
  std::string key;
  // Room for the colon too: "t/1" and "m7" need 3 + 1 + 2 = 6 bytes.
  key.reserve(topic.size() + 1 + message_id.size());
  key.append(topic);
  key += ':';
  key.append(message_id);
  return key;
}

std::expected<DurableDedup, Error> DurableDedup::open(const std::filesystem::path& path) {
  DurableDedup dedup(path);
  bool torn = false;
  auto read = read_log(path, [&](const LogLine& line) -> std::expected<void, Error> {
    if (torn) return {};
    const auto text = keshd::text::trim_ascii(line.text);
    if (text.empty()) return {};
    // A last line that lacks only its line feed still decodes and counts; append_line supplies the
    // line feed before the next record.
    auto record = decode_dedup_record(text);
    if (record) {
      if (record->kind == DedupRecord::Kind::Insert) {
        dedup.keys_.insert(std::move(record->key));
      } else {
        // Lines apply in file order, so Insert, Remove, Insert of one key leaves it held. Erasing
        // a key that is not held does nothing.
        dedup.keys_.erase(record->key);
      }
      return {};
    }
    // Lines of an older form hold the bare key as a JSON string.
    auto bare = decode_bare_key(text);
    if (bare) {
      dedup.keys_.insert(std::move(*bare));
      return {};
    }
    // Only the last line can be the remains of an interrupted append. Damage further up means lost
    // records, so the open fails with both decoders' errors.
    if (!line.last)
      return std::unexpected(
          invalid_data(fmt::format("malformed durable MQTT dedup record at line {}: {}; {}", line.number,
                                   record.error(), bare.error())));
    // The offset is where the torn line starts: after sound lines of 40 and 35 bytes the file is
    // cut to 75. If the cut fails, so does the open.
    if (auto cut = truncate_torn_tail(path, line.offset); !cut) return cut;
    log::warn(kLogTarget, "ignoring torn final MQTT dedup record",
              {{"path", path.string()}, {"error", fmt::format("{}; {}", record.error(), bare.error())}});
    torn = true;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // Measured after the replay, so that a tail cut off above is not counted.
  dedup.good_end_ = log_length(path);
  return dedup;
}

// Callers update keys_ themselves after success. good_end_ moves only when the append succeeded;
// after a failure it still marks the old end, and the next append_line cuts the file back to it
// before writing.
std::expected<void, Error> DurableDedup::append_record(const DedupRecord& record) {
  auto line = encode_dedup_record(record);
  if (!line) return std::unexpected(line.error());
  if (line->size() > kMaxDedupRecordBytes)
    return std::unexpected(
        invalid_input(fmt::format("durable MQTT dedup record exceeds {} bytes", kMaxDedupRecordBytes)));
  auto length = append_line(path_, good_end_, *line);
  if (!length) return std::unexpected(length.error());
  good_end_ = *length;
  ++appended_;
  return {};
}

// Log before memory: a failed append leaves the key not held, so the call can be repeated. An
// error from the compaction arrives when the key is already logged and held.
std::expected<void, Error> DurableDedup::insert(const std::string& key) {
  if (keys_.contains(key)) return {};
  if (auto written = append_record(DedupRecord{DedupRecord::Kind::Insert, key}); !written) return written;
  keys_.insert(key);
  return compact_when_due();
}

std::expected<void, Error> DurableDedup::remove(const std::string& key) {
  if (!keys_.contains(key)) return {};
  if (auto written = append_record(DedupRecord{DedupRecord::Kind::Remove, key}); !written) return written;
  keys_.erase(key);
  return compact_when_due();
}

// The set is swapped only after the log has been rewritten from the new keys.
std::expected<void, Error> DurableDedup::replace(std::set<std::string> keys) {
  if (auto written = rewrite(keys); !written) return written;
  keys_ = std::move(keys);
  return {};
}

std::expected<void, Error> DurableDedup::compact() {
  return rewrite(keys_);
}

std::expected<void, Error> DurableDedup::compact_when_due() {
  // As for the queues: a rewrite costs as much as the keys it keeps, so it
  // waits until as many lines have been appended.
  if (appended_ >= kCompactAfterRecords && appended_ >= keys_.size()) return compact();
  return {};
}

std::expected<void, Error> DurableDedup::rewrite(const std::set<std::string>& keys) {
  std::vector<std::string> lines;
  lines.reserve(keys.size());
  // Every key is encoded before the file is touched, so one that cannot be encoded leaves the log
  // as it was.
  for (const auto& key : keys) {
    auto line = encode_dedup_record(DedupRecord{DedupRecord::Kind::Insert, key});
    if (!line) return std::unexpected(line.error());
    lines.push_back(std::move(*line));
  }
  auto length = rewrite_log(path_, lines);
  if (!length) return std::unexpected(length.error());
  // The new file has its own length; keeping the old one would mislead the next append about where
  // the sound records end.
  good_end_ = *length;
  appended_ = 0;
  return {};
}

}  // namespace keshd::mqtt::durable_queue
