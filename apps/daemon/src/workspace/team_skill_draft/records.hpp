#pragma once

// The answers of the team skill draft operations, as the team HTTP API
// writes them: keys in declaration order, optional members left out when
// empty or absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorval/records/describe.hpp"
#include "workspace/managed_skill_writer/records.hpp"

namespace keshd::workspace::team_skill_draft {

using managed_skill_writer::RuntimeActivation;

enum class DraftState {
  Missing,     // no draft, no install record or manifest, nothing to compare
  Foreign,     // installed from another registry or for another team
  Clean,       // equals its install baseline
  Dirty,       // differs from its baseline
  StaleDirty,  // differs, and the team has published past its base version
};

constexpr auto describe(quorval::records::Tag<DraftState>) {
  return quorval::records::string_enum<DraftState>("DraftState", {{DraftState::Missing, "missing"},
                                                                  {DraftState::Foreign, "foreign"},
                                                                  {DraftState::Clean, "clean"},
                                                                  {DraftState::Dirty, "dirty"},
                                                                  {DraftState::StaleDirty, "stale_dirty"}});
}

// One listed file of a draft; the listing never inlines content.
struct DraftPackFile {
  std::string path;
  std::string content;
  std::optional<std::string> encoding;
  std::optional<std::string> omitted;  // "too_large"
  std::optional<std::uint64_t> size;
  std::optional<std::string> hint;

  bool operator==(const DraftPackFile&) const = default;

  static constexpr auto describe() {
    using R = DraftPackFile;
    namespace rec = quorval::records;
    return rec::record("DraftPackFile", rec::field("path", &R::path),
                       rec::field("content", &R::content).or_default().skip_if_empty(),
                       rec::field("encoding", &R::encoding).or_default().skip_if_none(),
                       rec::field("omitted", &R::omitted).or_default().skip_if_none(),
                       rec::field("size", &R::size).or_default().skip_if_none(),
                       rec::field("hint", &R::hint).or_default().skip_if_none());
  }
};

struct TeamSkillDraftView {
  std::string slug;
  std::int64_t base_version = 0;
  std::int64_t latest_version = 1;
  DraftState state = DraftState::Missing;
  std::string digest;
  std::string content;  // SKILL.md when inlined
  std::vector<DraftPackFile> files;
  std::string source = "member";
  std::uint64_t file_count = 0;     // publish pack files, SKILL.md included
  std::uint64_t ignored_count = 0;  // files the ignore rules keep out
  std::uint64_t total_bytes = 0;
  std::optional<bool> truncated;  // written only when true: set it to true or leave it empty
  std::vector<std::string> warnings;

  bool is_truncated() const { return truncated.value_or(false); }
  bool operator==(const TeamSkillDraftView&) const = default;

  static constexpr auto describe() {
    using R = TeamSkillDraftView;
    namespace rec = quorval::records;
    return rec::record(
        "TeamSkillDraftView", rec::field("slug", &R::slug), rec::field("baseVersion", &R::base_version),
        rec::field("latestVersion", &R::latest_version), rec::field("state", &R::state),
        rec::field("digest", &R::digest), rec::field("content", &R::content), rec::field("files", &R::files),
        rec::field("source", &R::source), rec::field("fileCount", &R::file_count),
        rec::field("ignoredCount", &R::ignored_count), rec::field("totalBytes", &R::total_bytes),
        rec::field("truncated", &R::truncated).or_default().skip_if_none(),
        rec::field("warnings", &R::warnings).or_default().skip_if_empty());
  }
};

// One chunk of one draft file.
struct DraftFileRead {
  std::string path;
  std::string content;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> next_offset;  // present exactly when not complete
  bool complete = false;
  std::string digest;                   // "sha256:" and the hex SHA-256 of the whole file
  std::optional<std::string> encoding;  // "binary"
  std::optional<std::string> omitted;   // "binary"
  std::vector<std::string> warnings;

  bool operator==(const DraftFileRead&) const = default;

  static constexpr auto describe() {
    using R = DraftFileRead;
    namespace rec = quorval::records;
    return rec::record("DraftFileRead", rec::field("path", &R::path),
                       rec::field("content", &R::content).or_default().skip_if_empty(),
                       rec::field("size", &R::size), rec::field("offset", &R::offset),
                       rec::field("nextOffset", &R::next_offset).or_default().skip_if_none(),
                       rec::field("complete", &R::complete), rec::field("digest", &R::digest),
                       rec::field("encoding", &R::encoding).or_default().skip_if_none(),
                       rec::field("omitted", &R::omitted).or_default().skip_if_none(),
                       rec::field("warnings", &R::warnings).or_default().skip_if_empty());
  }
};

struct TeamSkillDraftUpdateResult {
  DraftState state = DraftState::Missing;
  std::int64_t base_version = 0;
  RuntimeActivation runtime_activation = RuntimeActivation::NextStart;
  bool publish_required = true;
  std::string digest;

  bool operator==(const TeamSkillDraftUpdateResult&) const = default;

  static constexpr auto describe() {
    using R = TeamSkillDraftUpdateResult;
    namespace rec = quorval::records;
    return rec::record("TeamSkillDraftUpdateResult", rec::field("state", &R::state),
                       rec::field("baseVersion", &R::base_version),
                       rec::field("runtimeActivation", &R::runtime_activation),
                       rec::field("publishRequired", &R::publish_required), rec::field("digest", &R::digest));
  }
};

// Compact JSON, as answered.
std::string to_json(const TeamSkillDraftView& view);
std::string to_json(const DraftFileRead& read);
std::string to_json(const TeamSkillDraftUpdateResult& result);

}  // namespace keshd::workspace::team_skill_draft
