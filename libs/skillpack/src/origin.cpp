/*
 * Writes a skill's origin record as pretty JSON in the metadata folder and reads it back.
 * format_origin_json builds the text member by member and hands the nested file list to the
 * manifest writer; write_origin stores the result through the given FileOps. The member names must
 * agree with those that parse_origin_json looks for.
 */
#include "quorval/skillpack/origin.hpp"

#include "json_text.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/skillpack/package_index.hpp"

namespace quorval::skillpack::origin {
namespace {

namespace fs = std::filesystem;

// Appends `"key": "text"` as a member line of the record.
std::expected<void, IoError> append_string_member(std::string& out, std::string_view key,
                                                  std::string_view text) {
  // The key goes in unescaped, so it must be plain text such as "slug"; only `text` is escaped and
  // can fail. The comma between members is the caller's job.
  append_newline_indent(out, 1);
  out += "\"";
  out += key;
  out += "\": ";
  return append_json_string(out, text);
}

void append_number_member(std::string& out, std::string_view key, std::uint64_t number) {
  append_newline_indent(out, 1);
  out += "\"";
  out += key;
  out += "\": " + std::to_string(number);
}

}  // namespace

fs::path origin_path(const fs::path& skill_folder) {
  return skill_folder / package_index::kMetadataDirName / kOriginFileName;
}

// An unreadable file and a malformed record both give nullopt, so callers cannot tell them apart.
std::optional<SkillOrigin> read_origin(const fs::path& skill_folder) {
  const auto text = fileio::read_file(origin_path(skill_folder));
  if (!text) return std::nullopt;
  return parse_origin_json(*text);
}

std::expected<std::string, IoError> format_origin_json(const SkillOrigin& origin) {
  std::string out = "{";
  append_number_member(out, "version", origin.version);
  out.push_back(',');
  if (auto ok = append_string_member(out, "registry", origin.registry); !ok)
    return std::unexpected(ok.error());
  out.push_back(',');
  if (auto ok = append_string_member(out, "slug", origin.slug); !ok) return std::unexpected(ok.error());
  out.push_back(',');
  if (auto ok = append_string_member(out, "installedVersion", origin.installed_version); !ok) {
    return std::unexpected(ok.error());
  }
  out.push_back(',');
  append_number_member(out, "installedAt", origin.installed_at);
  // Each optional member brings its own leading comma, so leaving it out never leaves a stray one
  // behind.
  if (origin.team_id) {
    out.push_back(',');
    if (auto ok = append_string_member(out, "teamId", *origin.team_id); !ok)
      return std::unexpected(ok.error());
  }
  if (origin.files) {
    out.push_back(',');
    append_newline_indent(out, 1);
    out += "\"files\": ";
    // The "files" key sits at level 1, so the manifest's closing brace lines up with it.
    auto files = manifest::write_manifest_pretty(*origin.files, 1);
    if (!files) return std::unexpected(files.error());
    out += *files;
  }
  out += "\n}\n";
  return out;
}

std::expected<void, IoError> write_origin(const fs::path& skill_folder, const SkillOrigin& origin,
                                          FileOps& ops) {
  const fs::path metadata_dir = skill_folder / package_index::kMetadataDirName;
  if (auto created = ops.create_directories(metadata_dir); !created) return created;
  // Formatting is complete before the write begins, so text that is not UTF-8 leaves an existing
  // origin.json untouched.
  auto text = format_origin_json(origin);
  if (!text) return std::unexpected(text.error());
  return ops.write_file(metadata_dir / kOriginFileName, *text);
}

}  // namespace quorval::skillpack::origin
