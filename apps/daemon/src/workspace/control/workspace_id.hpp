#pragma once

// The workspace identifier: the text of a workspace directory's path, as
// UTF-8, in the URL-safe Base64 alphabet without padding ("/tmp" is
// "L3RtcA"). Nothing is normalised, so two spellings of one directory give
// two identifiers; both decode to the same directory.
//
// The file-system root and the user's home folder are never workspaces:
// both functions refuse them (after resolving links and ".."), since the
// store deletes and writes folders below a workspace.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/control/error.hpp"

namespace keshd::workspace::control {

// InvalidInput "workspace path is not UTF-8"; WorkspaceNotFound with the
// path when it is not an existing directory (or is the root or the home).
std::expected<std::string, WorkspaceControlError> encode_workspace_path(const std::filesystem::path& path);

// WorkspaceNotFound with the identifier as received when it is not strict
// unpadded URL-safe Base64 of UTF-8 text; WorkspaceNotFound with the decoded
// path when that is not an existing directory (or is the root or the home).
std::expected<std::filesystem::path, WorkspaceControlError> decode_workspace_path(
    std::string_view identifier);

// The codec alone, for tests and callers that only name a path.
std::string base64url_encode(std::string_view bytes);
// Empty on any deviation: padding, "+" or "/", an impossible length, or
// non-zero trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);

// True for the root and for the user's home folder ($HOME), compared after
// both are resolved; such a directory is never served as a workspace.
bool is_forbidden_workspace(const std::filesystem::path& directory);

}  // namespace keshd::workspace::control
