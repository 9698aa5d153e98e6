#pragma once

// Reading the pack requests from JSON and writing the answer. Read errors
// are the records library's, whose to_string_with_path() names the failing
// key ("files[0]: missing field `content` at line 1 column 30").

#include <expected>
#include <string>
#include <string_view>

#include "quorval/records/error.hpp"
#include "workspace/managed_skill_writer/records.hpp"

namespace keshd::workspace::managed_skill_writer {

std::expected<CreatePackRequest, quorval::records::Error> read_create_request(std::string_view json);
std::expected<UpdatePackRequest, quorval::records::Error> read_update_request(std::string_view json);
std::expected<PackFileInput, quorval::records::Error> read_pack_file_input(std::string_view json);

// Compact JSON, keys in the record's order.
std::string to_json(const ManageSkillResponse& response);
std::string to_json(RuntimeActivation activation);

}  // namespace keshd::workspace::managed_skill_writer
