#pragma once

// The error of every managed skill pack and team skill draft operation: a
// code the caller branches on (and reports as its code text) and one
// sentence reported unchanged.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace keshd::workspace::managed_skill_writer {

// Declared order is part of the contract (callers list the codes in it).
enum class ManagedSkillErrorCode {
  InvalidSkillSlug,
  InvalidSkillFrontmatter,
  InvalidSkillFilePath,
  SkillAlreadyExists,
  TeamSkillReadOnly,
  BuiltinSkillReadOnly,
  SkillChanged,
  SkillNotFound,
  SkillPackTooLarge,
  SkillWriteFailed,
  SkillOwnershipUnavailable,
  SkillRefreshFailed,
};

// "invalid_skill_slug", "invalid_skill_frontmatter", ...
std::string_view as_str(ManagedSkillErrorCode code);

struct ManagedSkillError {
  ManagedSkillErrorCode code;
  std::string message;

  static ManagedSkillError make(ManagedSkillErrorCode code, std::string message) {
    return ManagedSkillError{code, std::move(message)};
  }

  std::string_view code_text() const { return as_str(code); }

  bool operator==(const ManagedSkillError&) const = default;
};

// The failed result of an operation, for `return fail(code, "...")`.
inline std::unexpected<ManagedSkillError> fail(ManagedSkillErrorCode code, std::string message) {
  return std::unexpected(ManagedSkillError::make(code, std::move(message)));
}

// A file-system failure no step names: "skill_write_failed" with the
// system's description of the error.
ManagedSkillError io_managed(std::error_code error);

}  // namespace keshd::workspace::managed_skill_writer
