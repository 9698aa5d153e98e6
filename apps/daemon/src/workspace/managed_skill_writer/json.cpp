/*
 * Joins the pack records to the records library, which takes keys, defaults and skipped fields
 * from describe(). Reading settles only the shape of a request; create_pack and update_pack check
 * its slug, paths and sizes.
 */
#include "workspace/managed_skill_writer/json.hpp"

#include "quorval/records/json.hpp"

namespace keshd::workspace::managed_skill_writer {

namespace rec = quorval::records;

std::expected<CreatePackRequest, rec::Error> read_create_request(std::string_view json) {
  return rec::from_json<CreatePackRequest>(json);
}

std::expected<UpdatePackRequest, rec::Error> read_update_request(std::string_view json) {
  return rec::from_json<UpdatePackRequest>(json);
}

std::expected<PackFileInput, rec::Error> read_pack_file_input(std::string_view json) {
  return rec::from_json<PackFileInput>(json);
}

std::string to_json(const ManageSkillResponse& response) {
  // The rec:: qualifier keeps this overload from calling itself.
  return rec::to_json(response);
}

std::string to_json(RuntimeActivation activation) {
  return rec::to_json(activation);
}

}  // namespace keshd::workspace::managed_skill_writer
