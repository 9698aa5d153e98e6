// Reading origin.json through the typed records of quorval::records: the
// record's keys in any order, unknown keys skipped, a key given twice
// refused, numbers checked against their unsigned widths.

#include <map>

#include "quorval/records/describe.hpp"
#include "quorval/records/json.hpp"
#include "quorval/skillpack/origin.hpp"

namespace quorval::skillpack::origin {
namespace {

namespace records = quorval::records;

// Wire form of one manifest entry; parse_origin_json moves it into manifest::ManagedFile.
struct ManagedFileRecord {
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  bool exec = false;

  // The names must match those that append_managed_file_pretty writes. Unknown keys are skipped,
  // so a name changed on one side alone would not be reported as unknown. Only mtimeMs and exec
  // are marked or_default.
  static constexpr auto describe() {
    using R = ManagedFileRecord;
    return records::record(
        "ManagedFile", records::field("sha256", &R::sha256), records::field("size", &R::size),
        records::field("mtimeMs", &R::mtime_ms).or_default(), records::field("exec", &R::exec).or_default());
  }
};

// The optional members are the two that format_origin_json may leave out, teamId and files.
struct OriginRecord {
  std::uint32_t version = 0;
  std::string registry;
  std::string slug;
  std::string installed_version;
  std::uint64_t installed_at = 0;
  std::optional<std::string> team_id;
  std::optional<std::map<std::string, ManagedFileRecord>> files;

  static constexpr auto describe() {
    using R = OriginRecord;
    return records::record("SkillOrigin", records::field("version", &R::version),
                           records::field("registry", &R::registry), records::field("slug", &R::slug),
                           records::field("installedVersion", &R::installed_version),
                           records::field("installedAt", &R::installed_at),
                           records::field("teamId", &R::team_id), records::field("files", &R::files));
  }
};

}  // namespace

// A record that does not parse gives nullopt, never a partly filled origin. The version number is
// passed on as read; no value is refused here.
std::optional<SkillOrigin> parse_origin_json(std::string_view text) {
  auto record = records::from_json<OriginRecord>(text);
  if (!record) return std::nullopt;
  SkillOrigin origin{
      .version = record->version,
      .registry = std::move(record->registry),
      .slug = std::move(record->slug),
      .installed_version = std::move(record->installed_version),
      .installed_at = record->installed_at,
      .team_id = std::move(record->team_id),
  };
  // Absent and empty stay distinct: without "files" the manifest is unset, while "files": {} gives
  // a manifest with no entries, which is written back as "{}". The emplace before the loop is what
  // keeps the empty case.
  if (record->files) {
    origin.files.emplace();
    for (auto& [path, file] : *record->files) {
      (*origin.files)[path] =
          manifest::ManagedFile{std::move(file.sha256), file.size, file.mtime_ms, file.exec};
    }
  }
  return origin;
}

}  // namespace quorval::skillpack::origin
