/*
 * Turns error codes into their fixed snake_case texts and wraps system errors as managed skill
 * errors.
 */
#include "workspace/managed_skill_writer/error.hpp"

namespace keshd::workspace::managed_skill_writer {

std::string_view as_str(ManagedSkillErrorCode code) {
  // There is no default case, so compilers that warn about unhandled enumerators can point out a
  // new code without a text here.
  switch (code) {
    case ManagedSkillErrorCode::InvalidSkillSlug:
      return "invalid_skill_slug";
    case ManagedSkillErrorCode::InvalidSkillFrontmatter:
      return "invalid_skill_frontmatter";
    case ManagedSkillErrorCode::InvalidSkillFilePath:
      return "invalid_skill_file_path";
    case ManagedSkillErrorCode::SkillAlreadyExists:
      return "skill_already_exists";
    case ManagedSkillErrorCode::TeamSkillReadOnly:
      return "team_skill_read_only";
    case ManagedSkillErrorCode::BuiltinSkillReadOnly:
      return "builtin_skill_read_only";
    case ManagedSkillErrorCode::SkillChanged:
      return "skill_changed";
    case ManagedSkillErrorCode::SkillNotFound:
      return "skill_not_found";
    case ManagedSkillErrorCode::SkillPackTooLarge:
      return "skill_pack_too_large";
    case ManagedSkillErrorCode::SkillWriteFailed:
      return "skill_write_failed";
    case ManagedSkillErrorCode::SkillOwnershipUnavailable:
      return "skill_ownership_unavailable";
    case ManagedSkillErrorCode::SkillRefreshFailed:
      return "skill_refresh_failed";
  }
  // Reached only by a value that matches no case, such as one cast from an integer; it reads as a
  // write failure.
  return "skill_write_failed";
}

// Only the system's message is carried over; the numeric code is not, so callers that must tell
// ENOENT from EACCES have to look before converting.
ManagedSkillError io_managed(std::error_code error) {
  return ManagedSkillError::make(ManagedSkillErrorCode::SkillWriteFailed, error.message());
}

}  // namespace keshd::workspace::managed_skill_writer
