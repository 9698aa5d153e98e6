#pragma once

// A team skill installed for the member: its draft folder in the skills
// folder with an install record whose manifest is the folder as written.

#include <optional>
#include <string>

#include "managed_skill_writer/pack_fixture.hpp"
#include "quorval/skillpack/manifest.hpp"
#include "quorval/skillpack/origin.hpp"
#include "workspace/team_skill_draft/drafts.hpp"

namespace keshd::test_packs {

inline constexpr const char* kTeam = "team-1";

class DraftTest : public PackTest {
 protected:
  // Writes the files, then the install record over them.
  void install(const std::string& slug, const std::map<std::string, std::string>& files,
               const std::string& version = "3", std::optional<std::string> team = kTeam,
               const std::string& registry = "team") {
    write_pack(slug, files);
    record(slug, version, std::move(team), registry);
  }

  void record(const std::string& slug, const std::string& version = "3",
              std::optional<std::string> team = kTeam, const std::string& registry = "team") {
    auto manifest = quorval::skillpack::manifest::build_manifest(pack(slug));
    ASSERT_TRUE(manifest);
    quorval::skillpack::origin::SkillOrigin origin;
    origin.version = 3;
    origin.registry = registry;
    origin.slug = slug;
    origin.installed_version = version;
    origin.team_id = std::move(team);
    origin.files = std::move(*manifest);
    ASSERT_TRUE(quorval::skillpack::origin::write_origin(pack(slug), origin));
  }

  static backend::records::TeamSkillRow row(const std::string& slug, std::int64_t latest = 3,
                                            bool installed = true) {
    return backend::records::TeamSkillRow{.slug = slug, .latest_version = latest, .installed = installed};
  }
};

}  // namespace keshd::test_packs
