#pragma once

// Reading what a host answers into the daemon's records, and the one
// spelling of a worktree that names its host.
//
// canonical_dir: the absolute path with links resolved, or the path as
// given when it cannot be resolved (missing, no access); made acceptable to
// Node.js and read as text with invalid UTF-8 replaced. One worktree reached
// by different spellings maps to one host.
//
// models_from_response: "/data/models" in order, never reordered or merged.
// An element counts when it is an object whose "id" (or, only when the key
// "id" is missing, "modelId") is a non-empty string; its id is
// "<provider>/<raw id>" when "provider" is a non-empty string, else the raw
// id; its display name is "name" when a string, else the raw id.
//
// commands_from_response: "/data/commands", the object elements with a
// non-empty string "name"; "description" when a string, else empty.
//
// A malformed answer never fails: what cannot be read is left out.

#include <filesystem>
#include <string>
#include <vector>

#include "quorval/proto/kesh/agent_event.pb.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"
#include "runtime/pi_rpc/client.hpp"

namespace keshd::runtime::pi_rpc {

std::string canonical_dir(const std::filesystem::path& path);

std::vector<kesh::ModelInfo> models_from_response(const Json& response);

std::vector<kesh::AcpAvailableCommand> commands_from_response(const Json& response);

}  // namespace keshd::runtime::pi_rpc
