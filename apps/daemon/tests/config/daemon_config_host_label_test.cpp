// The daemon's configured name and the machine's host name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/daemon_config.hpp"
#include "config/host_label.hpp"
#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config {
namespace {

// Checks the label taken from daemon.toml and the tidying of the machine's host name. The label
// falls back to "keshd (unclaimed)" when the file is missing or does not load, but an empty name
// in a valid file is returned as it is.
TEST(HostLabel, IsTheActorNameOrUnclaimed) {
  quorval::testing::TempHome home;
  const Layout layout(home.keshd_home());
  EXPECT_EQ(daemon_host_label(layout), "keshd (unclaimed)");  // no daemon.toml

  const auto path = layout.daemon_toml();
  test_files::write_file(path, "[actor]\nname = \"studio mac\"\n[mqtt]\nbroker_url = \"\"\n");
  EXPECT_EQ(daemon_host_label(layout), "studio mac");

  test_files::write_file(path, "[actor]\nname = \"\"\n[mqtt]\nbroker_url = \"\"\n");
  EXPECT_EQ(daemon_host_label(layout), "");

  test_files::write_file(path, "[actor]\nname = \"x\"\n");  // does not load
  EXPECT_EQ(daemon_host_label(layout), "keshd (unclaimed)");
}

TEST(HostLabel, MachineHostNameLosesItsLocalSuffix) {
  // Spaces are trimmed both before and after the suffix is removed: "  studio.local  " needs the
  // first trim to expose ".local", and " studio .local" needs the second. The suffix match is
  // case-sensitive and includes the dot. An invalid byte becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"studio.local", "studio"},
      {".local", ""},
      {"studio.LOCAL", "studio.LOCAL"},
      {"local", "local"},
      {"  studio.local  ", "studio"},
      {" studio .local", "studio"},
      {"studio", "studio"},
      {"stu\xFF"
       "dio",
       "stu\xEF\xBF\xBD"
       "dio"},
      {"", ""},
  };
  for (const auto& [raw, cleaned] : cases) {
    EXPECT_EQ(clean_hostname(raw), cleaned) << '"' << raw << '"';
  }
  const std::string live = daemon_machine_hostname();
  // The real name differs per machine, so the test checks that cleaning it again changes nothing.
  EXPECT_EQ(clean_hostname(live), live);
}

}  // namespace
}  // namespace keshd::config
