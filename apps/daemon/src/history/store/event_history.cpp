/*
 * Keeps published envelopes as framed records on disk and finds them again through an in-memory
 * index of sequences and offsets. An append loads the index, trims the file if it has reached the
 * limit, writes the record and only then extends the index. Reads pick entries from the index but
 * take the bytes from a fresh read of the file. Index and file must therefore change together,
 * because stored offsets are applied directly to those bytes.
 */
#include "history/store/event_history.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <span>

#include "config/home_tree.hpp"
#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "history/store/record_file.hpp"
#include "history/store/stale_sweep.hpp"

namespace keshd::history::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "keshd::history::store";

// A trimmed file stays near 8 MiB and one record; a larger file is not ours
// to load whole.
constexpr std::size_t kReadCap = 4 * EventHistory::kMaxBytes;

std::optional<kesh::Envelope> decode(std::string_view payload) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                            payload.size());
  auto envelope = kesh::Envelope::decode(bytes);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

// Where a trim starts keeping: the first record after the first from which
// the rest fits in half the limit. When none does, only the newest record is
// kept, so a trim never empties a file.
std::uint64_t trim_start(const RecordScan& scan) {
  // This is 8 MiB. With sixteen records of 1 MiB each, headers included, the first offset that
  // leaves no more than that is the one at index 8, so the newest eight stay. Starting at 1 makes
  // a trim of several records drop at least the oldest.
  const std::uint64_t keep_at_most = EventHistory::kMaxBytes / 2;
  for (std::size_t i = 1; i < scan.records.size(); ++i)
    if (scan.end - scan.records[i].offset <= keep_at_most) return scan.records[i].offset;
  if (scan.records.empty()) return scan.end;
  return scan.records.back().offset;
}

}  // namespace

fs::path history_dir(const Layout& layout) {
  return config::home_tree::active_state_dir(layout) / "history";
}

EventHistory::EventHistory(fs::path dir) : dir_(std::move(dir)) {
  // Failure is left to each append, which logs it.
  (void)private_dir::create(dir_);
  const std::size_t removed = remove_stale_files(dir_, std::chrono::system_clock::now());
  if (removed > 0)
    log::info(kLogTarget, "removed event history files of runtimes long gone",
              {{"removed", std::to_string(removed)}});
}

fs::path EventHistory::agent_path(std::string_view runtime_id) const {
  std::string name(runtime_id);
  // Replacing dots too turns an id of ".." into "__", so the result stays a single name inside the
  // folder, and ".bin" is the only extension for trim_to_newest to replace. For example, "a/b.c"
  // becomes "a_b_c.bin".
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == '.'; }, '_');
  return dir_ / (name + ".bin");
}

// Rebuilds the index from the file and overwrites an earlier one in place. When the file cannot be
// read it returns null and leaves index_ as it was.
EventHistory::RuntimeIndex* EventHistory::load_index(const std::string& runtime_id) {
  auto bytes = read_history_file(agent_path(runtime_id), kReadCap);
  if (!bytes) return nullptr;
  const RecordScan scan = scan_records(*bytes);
  RuntimeIndex index;
  // Taken from the scan, not from the decoded records, so a complete record that does not decode
  // still counts and the next append does not cut it off.
  index.good_end = scan.end;
  for (const RecordSpan& record : scan.records) {
    auto envelope = decode(std::string_view(*bytes).substr(record.offset + kHeaderBytes, record.length));
    if (envelope) index.records.push_back({envelope->sequence, record.offset});
  }
  auto& slot = index_[runtime_id];
  slot = std::move(index);
  return &slot;
}

// A failed load is not remembered, so a file that is missing now is looked for again on the next
// call.
EventHistory::RuntimeIndex* EventHistory::indexed(const std::string& runtime_id) {
  if (auto found = index_.find(runtime_id); found != index_.end()) return &found->second;
  return load_index(runtime_id);
}

void EventHistory::trim_to_newest(const std::string& runtime_id) {
  const fs::path path = agent_path(runtime_id);
  auto bytes = read_history_file(path, kReadCap);
  if (!bytes) return;
  const RecordScan scan = scan_records(*bytes);
  const std::uint64_t start = trim_start(scan);
  // Nothing dropped and no torn tail: the file is already what a trim makes.
  if (start == 0 && scan.end == bytes->size()) return;
  fs::path temp = path;
  temp.replace_extension("bin.tmp");
  const std::string_view kept = std::string_view(*bytes).substr(start, scan.end - start);
  if (auto written = rewrite_history_file(path, temp, kept); !written) {
    log::warn(kLogTarget,
              fmt::format("history trim failed for {}: {}", runtime_id, written.error().message()));
    return;
  }
  // The kept records have moved down by start bytes, so the old offsets no longer fit the file.
  load_index(runtime_id);
}

void EventHistory::append(const std::string& runtime_id, const kesh::Envelope& envelope) {
  (void)indexed(runtime_id);
  // The size is checked before the write, so a file may pass the limit by its last record and is
  // cut down on the following append.
  if (history_file_size(agent_path(runtime_id)) >= kMaxBytes) trim_to_newest(runtime_id);

  const std::vector<std::uint8_t> encoded = envelope.encode_to_bytes();
  auto framed = frame_record(std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
  if (!framed) {
    log::warn(kLogTarget, fmt::format("history write failed for {}: {}", runtime_id,
                                      std::make_error_code(std::errc::file_too_large).message()));
    return;
  }
  // Looked up again because the trim may have rebuilt it. Null means the file could not be read,
  // for instance because it does not exist yet; the record then goes at the file's current end and
  // nothing is cut.
  RuntimeIndex* index = indexed(runtime_id);
  const std::optional<std::uint64_t> good_end = index ? index->good_end : std::nullopt;
  auto offset = append_record(agent_path(runtime_id), good_end, *framed);
  if (!offset) {
    // A failed write is not logged: the record is simply not stored, and its
    // remains are cut off by the next append.
    if (offset.error().step == AppendError::Step::Open)
      log::warn(kLogTarget,
                fmt::format("history write failed for {}: {}", runtime_id, offset.error().code.message()));
    return;
  }
  // Reached only after a successful write, so after a failed one good_end still tells the next
  // append where to cut. A 100-byte payload written at offset 0 is framed to 104 bytes and sets
  // good_end to 104.
  RuntimeIndex& entry = index ? *index : index_[runtime_id];
  entry.records.push_back({envelope.sequence, *offset});
  entry.good_end = *offset + framed->size();
}

template <class Keep>
void EventHistory::collect(std::string_view bytes, const RuntimeIndex& index, std::size_t first,
                           std::size_t stop, Keep&& keep) const {
  for (std::size_t i = first; i < stop; ++i) {
    auto payload = record_payload(bytes, index.records[i].offset);
    // The file is shorter than the index expects, and later records lie further on still, so the
    // walk ends.
    if (!payload) return;
    if (auto envelope = decode(*payload)) keep(std::move(*envelope));
  }
}

HistoryPage EventHistory::read_page(const std::string& runtime_id, std::uint64_t after, std::uint32_t limit) {
  const RuntimeIndex* index = indexed(runtime_id);
  if (!index) return {};
  const std::size_t n = index->records.size();
  // The binary search relies on sequences that never decrease in file order.
  const auto past =
      std::partition_point(index->records.begin(), index->records.end(),
                           [after](const IndexEntry& entry) { return entry.sequence <= after; });
  // With sequences 1 to 5, after 2 and limit 2, both m and k are 2: the entries at 2 and 3
  // (sequences 3 and 4) are returned, and has_more is true because 4 < 5.
  const auto m = static_cast<std::size_t>(past - index->records.begin());
  const std::size_t k = limit == 0 ? 1 : limit;
  if (m >= n) return {};
  auto bytes = read_history_file(agent_path(runtime_id), kReadCap);
  if (!bytes) return {};
  HistoryPage page;
  collect(*bytes, *index, m, std::min(n, m + k),
          [&page](kesh::Envelope envelope) { page.envelopes.push_back(std::move(envelope)); });
  page.has_more = m + k < n;
  return page;
}

std::vector<kesh::Envelope> EventHistory::read_turn(const std::string& runtime_id, std::string_view turn_id) {
  if (turn_id.empty()) return {};
  const RuntimeIndex* index = indexed(runtime_id);
  if (!index) return {};
  auto bytes = read_history_file(agent_path(runtime_id), kReadCap);
  if (!bytes) return {};
  std::vector<kesh::Envelope> turn;
  // The index holds no turn ids, so each indexed record is decoded to compare them.
  collect(*bytes, *index, 0, index->records.size(), [&turn, turn_id](kesh::Envelope envelope) {
    if (envelope.turn_id == turn_id) turn.push_back(std::move(envelope));
  });
  return turn;
}

}  // namespace keshd::history::store
