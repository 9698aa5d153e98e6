#pragma once

// Skill slugs: a skill's identifier and the name of its folder. Any script
// is allowed; text must be in Unicode NFC, without control or invisible
// characters, and its ASCII limited to a-z, 0-9 and "-".

#include <expected>
#include <string>
#include <string_view>

namespace quorval::skillpack::slug {

inline constexpr std::string_view kReservedOnWindowsText =
    "slug is reserved on Windows and cannot be a skill folder name";
inline constexpr std::string_view kInvalidSlugText =
    "slug must be 2-64 letters or digits, any language, NFC, with hyphens only in the middle";

bool skill_slug_is_publishable(std::string_view slug);
// Publishable, or plain ASCII: 2-64 of a-z, 0-9 and "-", not starting with "-".
bool skill_slug_is_installable(std::string_view slug);
// The part before the first "." is a device name Windows reserves.
bool is_windows_reserved(std::string_view slug);
// Success when installable; else one of the two texts above.
std::expected<void, std::string> validate_skill_slug(std::string_view slug);
std::string skill_slug_nfc(std::string_view slug);

}  // namespace quorval::skillpack::slug
