// Reading and writing a 1 MB JSON array of records, next to a plain
// nlohmann::json::parse of the same bytes in the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorval/records/json.hpp"

namespace {

namespace rec = quorval::records;

struct Participant {
  std::string actor_id;
  std::optional<std::string> display_name;
  std::string kind;
  bool is_self = false;

  // Each JSON key is tied to a pointer to a C++ member, so the two names are independent: renaming
  // actor_id leaves the key "actorId" as it is.
  static constexpr auto describe() {
    using R = Participant;
    return rec::record("Participant", rec::field("actorId", &R::actor_id),
                       rec::field("displayName", &R::display_name), rec::field("kind", &R::kind).or_default(),
                       rec::field("isSelf", &R::is_self));
  }
};

struct SessionRow {
  std::string id;
  std::string team_id;
  std::string title;
  std::optional<std::string> summary;
  std::int64_t created_at = 0;
  std::uint32_t unread = 0;
  bool archived = false;
  double score = 0;
  std::vector<std::string> tags;
  std::vector<Participant> participants;

  static constexpr auto describe() {
    using R = SessionRow;
    return rec::record("SessionRow", rec::field("id", &R::id), rec::field("teamId", &R::team_id),
                       rec::field("title", &R::title).or_default(), rec::field("summary", &R::summary),
                       rec::field("createdAt", &R::created_at), rec::field("unread", &R::unread).or_default(),
                       rec::field("archived", &R::archived).or_default(),
                       rec::field("score", &R::score).or_default(), rec::field("tags", &R::tags).or_default(),
                       rec::field("participants", &R::participants).or_default());
  }
};

// Builds rows until their JSON reaches 1 MiB, so the row count follows from the row size. Every
// value derives from the index i, which gives each run the same data. The last row may overshoot
// the limit.
std::vector<SessionRow> make_rows() {
  std::vector<SessionRow> rows;
  std::size_t bytes = 0;
  for (int i = 0; bytes < 1024 * 1024; ++i) {
    SessionRow row;
    // The 32-character prefix plus four digits gives the 36 characters of a UUID. Starting at 1000
    // keeps the suffix at four digits for the first 9,000 rows, more than the loop needs.
    row.id = "0f8fad5b-d9cb-469f-a165-70867728" + std::to_string(1000 + i);
    row.team_id = "team-7c2a";
    // The inner quotes force escaping in the JSON, and the dash adds a character outside ASCII.
    row.title = "Quarterly planning \"draft\" #" + std::to_string(i) + " — review";
    // Rows 0, 3, 6 and so on keep an empty optional, so both states of summary are covered.
    if (i % 3 != 0) row.summary = "Notes about the session, with a line break\nand some more text.";
    row.created_at = 1700000000 + i;
    row.unread = static_cast<std::uint32_t>(i % 17);
    row.archived = i % 5 == 0;
    // Steps of a quarter are exact in binary floating point; row 3 gets 1.25.
    row.score = 0.5 + i * 0.25;
    row.tags = {"planning", "q" + std::to_string(i % 4)};
    for (int p = 0; p < 3; ++p) {
      Participant participant;
      // Ids stay unique across rows: row 2 holds actors 6, 7 and 8.
      participant.actor_id = "actor-" + std::to_string(i * 3 + p);
      if (p != 1) participant.display_name = "Member " + std::to_string(p);
      participant.kind = p == 2 ? "agent" : "member";
      participant.is_self = p == 2;
      row.participants.push_back(std::move(participant));
    }
    // The row must be measured before the push_back below moves its contents away. The extra byte
    // allows for a separator between array elements.
    bytes += rec::to_json(row).size() + 1;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Built on the first call and shared from then on, so the benchmarks work on the same rows.
const std::vector<SessionRow>& rows() {
  static const std::vector<SessionRow> value = make_rows();
  return value;
}

const std::string& text() {
  static const std::string value = rec::to_json(rows());
  return value;
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    // The parsed value is destroyed at the end of each pass, so freeing it counts towards the
    // time, as it does in BM_TypedRead.
    auto value = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_TypedRead(benchmark::State& state) {
  for (auto _ : state) {
    auto value = rec::from_json<std::vector<SessionRow>>(text());
    if (!value) state.SkipWithError(value.error().to_string().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_TypedRead)->Unit(benchmark::kMillisecond);

void BM_TypedWrite(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = rec::to_json(rows());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_TypedWrite)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  // Parsed ahead of the loop, so only dump() is timed.
  const auto value = nlohmann::json::parse(text());
  for (auto _ : state) {
    std::string out = value.dump();
    benchmark::DoNotOptimize(out);
  }
  // The rate is based on the input text, as in BM_TypedWrite, and not on out, whose object keys
  // dump() writes in sorted order.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
