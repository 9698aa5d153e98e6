#pragma once

// DurableQueue: a set of numbered items kept as an append-only log of JSON
// lines. Every change is one synced line; acknowledged items are dropped from
// the file by a rewrite once enough lines have piled up. One owner at a time;
// no locks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "mqtt/durable_queue/error.hpp"
#include "mqtt/durable_queue/log_file.hpp"
#include "mqtt/durable_queue/records.hpp"

namespace keshd::mqtt::durable_queue {

// Replays the file into `on_record`; cuts a torn last line. Shared by every
// item type.
using RecordStep = std::function<std::expected<void, std::string>(const RawRecord&)>;
std::expected<void, Error> replay_queue(const std::filesystem::path& path, const RecordStep& step);
std::error_code create_log_directory(const std::filesystem::path& path);

inline std::uint64_t saturating_next(std::uint64_t id) {
  return id == std::numeric_limits<std::uint64_t>::max() ? id : id + 1;
}

inline constexpr std::uint64_t kCompactAfterRecords = 128;

template <class T>
class DurableQueue {
 public:
  static std::expected<DurableQueue, Error> open(const std::filesystem::path& path) {
    if (std::error_code ec = create_log_directory(path)) return std::unexpected(io_error(ec));
    DurableQueue queue(path);
    auto replayed = replay_queue(path, [&queue](const RawRecord& record) { return queue.apply(record); });
    if (!replayed) return std::unexpected(replayed.error());
    queue.good_end_ = log_length(path);
    return queue;
  }

  // Appends one Put line; the caller updates nothing in memory.
  std::expected<void, Error> append_put(std::uint64_t id, const T& item) {
    auto json = encode_item(item);
    if (!json) return std::unexpected(json.error());
    return append(put_line(id, *json));
  }

  std::expected<void, Error> append_ack(std::uint64_t id) { return append(ack_line(id)); }

  // Adds an item durably and returns its id; on failure nothing changes.
  std::expected<std::uint64_t, Error> add(T item) {
    const std::uint64_t id = next_id_;
    if (auto written = append_put(id, item); !written) return std::unexpected(written.error());
    items_.insert_or_assign(id, std::move(item));
    next_id_ = saturating_next(id);
    return id;
  }

  std::expected<void, Error> ack(std::uint64_t id) {
    if (!items_.contains(id)) return {};
    if (auto written = append_ack(id); !written) return written;
    items_.erase(id);
    if (appended_ >= kCompactAfterRecords && appended_ >= items_.size()) return compact();
    return {};
  }

  std::expected<void, Error> compact() {
    std::vector<std::string> lines;
    lines.reserve(items_.size() + 1);
    lines.push_back(watermark_line(next_id_));
    for (const auto& [id, item] : items_) {
      auto json = encode_item(item);
      if (!json) return std::unexpected(json.error());
      lines.push_back(put_line(id, *json));
    }
    auto length = rewrite_log(path_, lines);
    if (!length) return std::unexpected(length.error());
    good_end_ = *length;
    appended_ = 0;
    return {};
  }

  const std::map<std::uint64_t, T>& values() const { return items_; }
  std::size_t size() const { return items_.size(); }
  std::uint64_t next_id() const { return next_id_; }
  std::uint64_t appended() const { return appended_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit DurableQueue(std::filesystem::path path) : path_(std::move(path)) {}

  std::expected<void, Error> append(const std::string& line) {
    auto length = append_line(path_, good_end_, line);
    if (!length) return std::unexpected(length.error());
    good_end_ = *length;
    ++appended_;
    return {};
  }

  std::expected<void, std::string> apply(const RawRecord& record) {
    switch (record.kind) {
      case RawRecord::Kind::Put: {
        auto item = decode_item(record.item_json, ItemTag<T>{});
        if (!item) return std::unexpected(item.error());
        next_id_ = std::max(next_id_, saturating_next(record.value));
        items_.insert_or_assign(record.value, std::move(*item));
        return {};
      }
      case RawRecord::Kind::Ack:
        items_.erase(record.value);
        return {};
      case RawRecord::Kind::Watermark:
        next_id_ = std::max(next_id_, record.value);
        return {};
    }
    return {};
  }

  std::filesystem::path path_;
  std::map<std::uint64_t, T> items_;
  std::uint64_t next_id_ = 1;
  std::uint64_t appended_ = 0;
  std::uint64_t good_end_ = 0;
};

}  // namespace keshd::mqtt::durable_queue
