#pragma once

// EventHistory: for every agent runtime, an append-only file of the envelopes
// the daemon published for it, read back by page (after a sequence) or by
// turn. One file per runtime in the history folder, named by agent_path; the
// record format is record_file.hpp's.
//
// Contract:
// - Opening creates the folder (0700, with its parents) and deletes history
//   files not written for 30 days (stale_sweep.hpp).
// - append never fails the caller: a file that cannot be opened is logged
//   ("history write failed for {}: {}") and the envelope is not stored.
// - A file that has reached max_bytes (16 MiB) is trimmed before the next
//   append to its newest whole records totalling at most half of that; the
//   newest record is always kept, even when it alone is larger.
// - Reads take the whole file; records cut short at its end and records that
//   do not decode are left out; missing or unreadable files read as empty.
//
// Not thread-safe: one store belongs to the daemon server and is used from
// its main loop only. The index (sequence and offset of every record per
// runtime) lives in memory and is built per runtime on first use.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/layout.hpp"
#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::history::store {

struct HistoryPage {
  std::vector<kesh::Envelope> envelopes;
  bool has_more = false;
};

// The folder the daemon keeps histories in: "history" in the active team's
// state folder.
std::filesystem::path history_dir(const Layout& layout);

class EventHistory {
 public:
  static constexpr std::uint64_t kMaxBytes = 16 * 1024 * 1024;

  explicit EventHistory(std::filesystem::path dir);

  void append(const std::string& runtime_id, const kesh::Envelope& envelope);

  // The envelopes whose sequence is greater than `after`, at most `limit`
  // of them (0 counts as 1), in file order.
  HistoryPage read_page(const std::string& runtime_id, std::uint64_t after, std::uint32_t limit);

  // Every envelope whose turn id is `turn_id`, in file order; none for an
  // empty turn id.
  std::vector<kesh::Envelope> read_turn(const std::string& runtime_id, std::string_view turn_id);

  // The runtime's file: its id with "/", "\" and "." made "_", then ".bin".
  std::filesystem::path agent_path(std::string_view runtime_id) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct IndexEntry {
    std::uint64_t sequence = 0;
    std::uint64_t offset = 0;
  };
  struct RuntimeIndex {
    std::vector<IndexEntry> records;  // the records that decode, in file order
    // Where the last complete record ends, when the file has been read.
    std::optional<std::uint64_t> good_end;
  };

  RuntimeIndex* load_index(const std::string& runtime_id);
  RuntimeIndex* indexed(const std::string& runtime_id);
  void trim_to_newest(const std::string& runtime_id);
  // The index entries m .. stop-1 as decoded envelopes, per the read rules.
  template <class Keep>
  void collect(std::string_view bytes, const RuntimeIndex& index, std::size_t first, std::size_t stop,
               Keep&& keep) const;

  std::filesystem::path dir_;
  std::map<std::string, RuntimeIndex, std::less<>> index_;
};

}  // namespace keshd::history::store
