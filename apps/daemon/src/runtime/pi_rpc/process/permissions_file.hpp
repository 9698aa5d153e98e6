#pragma once

// The permission rules file of a worktree, <pi dir>/permissions/<worktree
// hash>.json, shared by every host and session of that worktree. The agent
// extension reads it before each tool call; the daemon creates it when a host
// starts and adds a pattern when a user answers a permission request with
// "always". Content, pretty-printed with two-blank indentation and keys kept
// in their order:
//   {"defaultAction": "ask" | "allow", "alwaysAllowed": [pattern, ...]}
// plus any other keys, which appends keep as they are.
//
// Every write replaces the file atomically, so the extension never reads a
// half-written file. A link at the path is never followed and a FIFO never
// blocks: such a file reads as absent.
//
// Patterns that could approve more than the command a user saw are never
// stored, whoever asks: "*" alone, a blank pattern, and one holding a shell
// control operator (";", "&", "|", "`", "$(", a line feed, ">", "<").

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/layout.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::runtime::pi_rpc::process {

enum class PermissionsErrorKind {
  RefusedPattern,  // the pattern may not be stored (see above); nothing written
  CreateDir,       // the permissions folder could not be created
  Write,           // the file could not be written
};

struct PermissionsError {
  PermissionsErrorKind kind;
  std::error_code code;  // the system's error; empty for RefusedPattern

  // "always pattern refused: ...", "create permissions dir: <error>",
  // "write permissions file: <error>". The pattern itself is never shown.
  std::string display() const;
};

// <pi dir>/permissions/<worktree_hash(worktree)>.json; pure.
std::filesystem::path permissions_file_for(const Layout& layout, const std::filesystem::path& worktree);

// {"defaultAction": "ask", "alwaysAllowed": []}, in that order.
quorval::records::JsonValue default_permissions();

// Whether append_always_pattern would store the pattern.
bool is_storable_always_pattern(std::string_view pattern);

// At host start: when there is no entry at all at `path` (a dangling link
// is an entry), creates the folder and writes the default rules. Anything
// already there, whatever it holds, is left alone.
std::expected<void, PermissionsError> ensure_permissions_file(const std::filesystem::path& path);

// Adds `pattern` (exact text) to "alwaysAllowed" unless it is there already,
// and rewrites the file even then. A file that cannot be read or is not a
// JSON object counts as the default rules; an "alwaysAllowed" that is not an
// array becomes one. Other keys stay as they were.
std::expected<void, PermissionsError> append_always_pattern(const std::filesystem::path& path,
                                                            std::string_view pattern);

}  // namespace keshd::runtime::pi_rpc::process
