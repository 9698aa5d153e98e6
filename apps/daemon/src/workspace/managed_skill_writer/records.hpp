#pragma once

// The requests and answers of the managed skill pack operations, as they
// cross to the rest of the system in JSON. Requests match keys exactly and
// ignore unknown ones; a key given twice or a value of the wrong type makes
// the request unreadable (see json.hpp).

#include <optional>
#include <string>
#include <vector>

#include "quorval/records/describe.hpp"

namespace keshd::workspace::managed_skill_writer {

// When a skill change reaches running agents.
enum class RuntimeActivation {
  CurrentRuntime,  // already in effect for the running agent
  NextStart,       // in effect from the next agent start
};

constexpr auto describe(quorval::records::Tag<RuntimeActivation>) {
  return quorval::records::string_enum<RuntimeActivation>(
      "RuntimeActivation",
      {{RuntimeActivation::CurrentRuntime, "current_runtime"}, {RuntimeActivation::NextStart, "next_start"}});
}

// One file of a create or update request. `encoding` is "utf8" (also when
// absent or null) or "base64".
struct PackFileInput {
  std::string path;
  std::string content;
  std::optional<std::string> encoding;

  bool operator==(const PackFileInput&) const = default;

  static constexpr auto describe() {
    using R = PackFileInput;
    namespace rec = quorval::records;
    return rec::record("PackFileInput", rec::field("path", &R::path), rec::field("content", &R::content),
                       rec::field("encoding", &R::encoding).or_default().skip_if_none());
  }
};

struct CreatePackRequest {
  std::string slug;
  std::string content;  // the whole SKILL.md
  std::vector<PackFileInput> files;

  bool operator==(const CreatePackRequest&) const = default;

  static constexpr auto describe() {
    using R = CreatePackRequest;
    namespace rec = quorval::records;
    return rec::record("CreatePackRequest", rec::field("slug", &R::slug), rec::field("content", &R::content),
                       rec::field("files", &R::files).or_default());
  }
};

struct UpdatePackRequest {
  std::string slug;
  std::string content;  // empty keeps the current SKILL.md
  std::vector<PackFileInput> files;
  std::optional<std::string> expected_digest;  // absent, null or empty: no check
  std::vector<std::string> delete_files;

  bool operator==(const UpdatePackRequest&) const = default;

  static constexpr auto describe() {
    using R = UpdatePackRequest;
    namespace rec = quorval::records;
    return rec::record("UpdatePackRequest", rec::field("slug", &R::slug),
                       rec::field("content", &R::content).or_default(),
                       rec::field("files", &R::files).or_default(),
                       rec::field("expectedDigest", &R::expected_digest).or_default().skip_if_none(),
                       rec::field("deleteFiles", &R::delete_files).or_default());
  }
};

// The answer of create, update and get.
struct ManageSkillResponse {
  std::string slug;
  std::string path;  // the pack folder, lossy UTF-8
  std::string source = "global-agent";
  bool created = false;
  RuntimeActivation runtime_activation = RuntimeActivation::NextStart;
  std::string digest;
  std::vector<std::string> warnings;  // written only when not empty

  bool operator==(const ManageSkillResponse&) const = default;

  static constexpr auto describe() {
    using R = ManageSkillResponse;
    namespace rec = quorval::records;
    return rec::record("ManageSkillResponse", rec::field("slug", &R::slug), rec::field("path", &R::path),
                       rec::field("source", &R::source), rec::field("created", &R::created),
                       rec::field("runtimeActivation", &R::runtime_activation),
                       rec::field("digest", &R::digest),
                       rec::field("warnings", &R::warnings).or_default().skip_if_empty());
  }
};

}  // namespace keshd::workspace::managed_skill_writer
