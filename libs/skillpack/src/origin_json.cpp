// Reading origin.json. The JSON parser stays behind parse_origin_json, so
// the rest of the library never sees it.

#include <nlohmann/json.hpp>

#include <limits>
#include <set>
#include <vector>

#include "quorval/skillpack/origin.hpp"

namespace quorval::skillpack::origin {
namespace {

using Json = nlohmann::json;

// Parses `text`, refusing any object that repeats a key (the parser itself
// would quietly keep one of them).
std::optional<Json> parse_without_repeated_keys(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  const Json::parser_callback_t watch_keys = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
          repeated = true;
        break;
      default:
        break;
    }
    return true;
  };
  Json json = Json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  if (json.is_discarded() || repeated) return std::nullopt;
  return json;
}

std::optional<std::uint64_t> unsigned_value(const Json& value, std::uint64_t max) {
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (number > max) return std::nullopt;
  return number;
}

std::optional<std::string> string_value(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<manifest::ManagedFile> managed_file(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  manifest::ManagedFile file;
  const auto sha = value.find("sha256");
  const auto size = value.find("size");
  if (sha == value.end() || size == value.end()) return std::nullopt;
  const auto sha_text = string_value(*sha);
  const auto size_number = unsigned_value(*size, kMax);
  if (!sha_text || !size_number) return std::nullopt;
  file.sha256 = *sha_text;
  file.size = *size_number;
  if (const auto mtime = value.find("mtimeMs"); mtime != value.end()) {
    const auto number = unsigned_value(*mtime, kMax);
    if (!number) return std::nullopt;
    file.mtime_ms = *number;
  }
  if (const auto exec = value.find("exec"); exec != value.end()) {
    if (!exec->is_boolean()) return std::nullopt;
    file.exec = exec->get<bool>();
  }
  return file;
}

std::optional<manifest::Manifest> managed_files(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  manifest::Manifest files;
  for (const auto& [path, entry] : value.items()) {
    auto file = managed_file(entry);
    if (!file) return std::nullopt;
    files[path] = std::move(*file);
  }
  return files;
}

}  // namespace

std::optional<SkillOrigin> parse_origin_json(std::string_view text) {
  const auto json = parse_without_repeated_keys(text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto required = [&](const char* key) -> const Json* {
    const auto it = json->find(key);
    return it == json->end() ? nullptr : &*it;
  };
  const Json* version = required("version");
  const Json* registry = required("registry");
  const Json* slug = required("slug");
  const Json* installed_version = required("installedVersion");
  const Json* installed_at = required("installedAt");
  if (!version || !registry || !slug || !installed_version || !installed_at) return std::nullopt;

  SkillOrigin origin;
  const auto version_number = unsigned_value(*version, std::numeric_limits<std::uint32_t>::max());
  const auto registry_text = string_value(*registry);
  const auto slug_text = string_value(*slug);
  const auto installed_version_text = string_value(*installed_version);
  const auto installed_at_number = unsigned_value(*installed_at, std::numeric_limits<std::uint64_t>::max());
  if (!version_number || !registry_text || !slug_text || !installed_version_text || !installed_at_number) {
    return std::nullopt;
  }
  origin.version = static_cast<std::uint32_t>(*version_number);
  origin.registry = *registry_text;
  origin.slug = *slug_text;
  origin.installed_version = *installed_version_text;
  origin.installed_at = *installed_at_number;

  if (const Json* team = required("teamId"); team && !team->is_null()) {
    origin.team_id = string_value(*team);
    if (!origin.team_id) return std::nullopt;
  }
  if (const Json* files = required("files"); files && !files->is_null()) {
    origin.files = managed_files(*files);
    if (!origin.files) return std::nullopt;
  }
  return origin;
}

}  // namespace quorval::skillpack::origin
