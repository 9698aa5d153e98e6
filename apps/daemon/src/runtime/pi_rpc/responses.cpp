/*
 * Reads host answers into records and gives directories one textual form. Both list readers use
 * data_array to check the outer shape and string_or for optional text, so an unexpected shape
 * shortens the result instead of raising an error.
 */
#include "runtime/pi_rpc/responses.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/text.hpp"
#include "quorval/runtime_env/windows_path.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

// The array at "/data/<key>", or null.
const Json* data_array(const Json& response, const char* key) {
  if (!response.is_object()) return nullptr;
  const auto data = response.find("data");
  if (data == response.end() || !data->is_object()) return nullptr;
  const auto member = data->find(key);
  if (member == data->end() || !member->is_array()) return nullptr;
  // Points into `response`, so the pointer is good only while that value lives and is not changed.
  return &*member;
}

// A member of another type counts as missing: a number under "name" gives the fallback, not its
// digits.
std::string string_or(const Json& object, const char* key, std::string fallback) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return fallback;
  return member->get<std::string>();
}

}  // namespace

std::string canonical_dir(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload does not throw for a missing directory; it returns an empty path,
  // which is why `resolved` is refilled on error.
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error) resolved = path;
  return text::lossy_utf8(quorval::runtime_env::windows_path::path_for_node(resolved));
}

std::vector<kesh::ModelInfo> models_from_response(const Json& response) {
  std::vector<kesh::ModelInfo> models;
  const Json* list = data_array(response, "models");
  if (list == nullptr) return models;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    const std::string provider = string_or(element, "provider", "");
    auto raw = element.find("id");
    // Only an absent key opens the way to "modelId": {"id": null, "modelId": "m"} is skipped,
    // whereas {"modelId": "m"} gives the id "m".
    if (raw == element.end()) raw = element.find("modelId");
    if (raw == element.end() || !raw->is_string() || raw->get_ref<const std::string&>().empty()) continue;
    const std::string& raw_id = raw->get_ref<const std::string&>();
    kesh::ModelInfo model;
    // Provider "a" with raw id "b/c" gives "a/b/c"; without a provider the id stays "b/c".
    model.id = provider.empty() ? raw_id : provider + "/" + raw_id;
    model.display_name = string_or(element, "name", raw_id);
    model.provider_name = provider;
    models.push_back(std::move(model));
  }
  return models;
}

std::vector<kesh::AcpAvailableCommand> commands_from_response(const Json& response) {
  std::vector<kesh::AcpAvailableCommand> commands;
  const Json* list = data_array(response, "commands");
  if (list == nullptr) return commands;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    // The empty fallback folds missing, non-string and empty names into one case, which the next
    // test drops.
    const std::string name = string_or(element, "name", "");
    if (name.empty()) continue;
    kesh::AcpAvailableCommand command;
    command.name = name;
    command.description = string_or(element, "description", "");
    commands.push_back(std::move(command));
  }
  return commands;
}

}  // namespace keshd::runtime::pi_rpc
