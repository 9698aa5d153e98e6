#pragma once

// DurableDedup: the keys ("<topic>:<message id>") of the pending inbox items
// that carry a message id, kept as an append-only log of Insert and Remove
// lines beside the inbox. It lets admission refuse a redelivered copy of a
// publication that is still pending. The log is rewritten with one Insert per
// key once enough lines have piled up. One owner at a time; no locks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "mqtt/durable_queue/error.hpp"

namespace keshd::mqtt::durable_queue {

// Longest JSON text of one dedup line, its line feed not counted.
inline constexpr std::size_t kMaxDedupRecordBytes = 8 * 1024 * 1024;

struct DedupRecord {
  enum class Kind { Insert, Remove };
  Kind kind = Kind::Insert;
  std::string key;
  friend bool operator==(const DedupRecord&, const DedupRecord&) = default;
};

// {"Insert":{"key":"..."}} or {"Remove":{"key":"..."}}; fails only when the
// key is not UTF-8.
std::expected<std::string, Error> encode_dedup_record(const DedupRecord& record);

// A decoded line; the error is the decoder's description of the fault.
std::expected<DedupRecord, std::string> decode_dedup_record(std::string_view text);

// The key of a publication with a message id, nothing escaped.
std::string dedup_key(std::string_view topic, std::string_view message_id);

class DurableDedup {
 public:
  // Replays the log; a torn last line is cut off and logged, any other
  // damaged line refuses the open. An absent file gives no keys.
  static std::expected<DurableDedup, Error> open(const std::filesystem::path& path);

  // Appends one line durably; `keys` is not changed.
  std::expected<void, Error> append_record(const DedupRecord& record);

  // Records a new key (nothing is written for a key already held).
  std::expected<void, Error> insert(const std::string& key);
  // Forgets a key (nothing is written for a key not held).
  std::expected<void, Error> remove(const std::string& key);
  // Replaces the keys and rewrites the log with them; on failure nothing
  // changes in memory.
  std::expected<void, Error> replace(std::set<std::string> keys);
  // Rewrites the log as one Insert line per key.
  std::expected<void, Error> compact();

  const std::set<std::string>& keys() const { return keys_; }
  bool contains(const std::string& key) const { return keys_.contains(key); }
  std::uint64_t appended() const { return appended_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit DurableDedup(std::filesystem::path path) : path_(std::move(path)) {}
  std::expected<void, Error> compact_when_due();
  std::expected<void, Error> rewrite(const std::set<std::string>& keys);

  std::filesystem::path path_;
  std::set<std::string> keys_;
  std::uint64_t appended_ = 0;
  std::uint64_t good_end_ = 0;
};

}  // namespace keshd::mqtt::durable_queue
