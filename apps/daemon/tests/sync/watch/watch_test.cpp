// Which change events of the team's content root ask for a sync, on real
// folders (a link to the root included), and that nothing is watched
// without a team.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "fakes/fake_backend.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"
#include "sync/watch/watch.hpp"

namespace keshd::sync::watch {
namespace {

namespace fs = std::filesystem;

TEST(KnowledgeWatch, OnlyKnowledgeOutsideConflictsAsksForASync) {
  quorval::testing::TempHome home;
  const fs::path root = home.home() / "team-sync";
  for (const char* file : {"knowledge/note.md", "knowledge/.conflicts/note.md", "documents/report.md",
                           "documents/.conflicts/report.md", "knowledge-old/note.md", "top.md"})
    test_files::write_file(root / file, "x");
  struct Case {
    fs::path path;
    bool wanted;
  };
  for (const Case& c :
       {Case{root / "knowledge", true}, Case{root / "knowledge/note.md", true},
        Case{root / "knowledge/removed.md", true}, Case{root / "knowledge/.conflicts", false},
        Case{root / "knowledge/.conflicts/note.md", false},
        Case{root / "knowledge/.conflicts-not/a.md", true}, Case{root / "documents/report.md", false},
        Case{root / "knowledge-old/note.md", false}, Case{root / "top.md", false}, Case{root, false},
        Case{home.home() / "elsewhere.md", false}}) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(should_schedule_local(root, c.path), c.wanted);
  }
}

TEST(KnowledgeWatch, RootReachedThroughALinkIsRecognised) {
  quorval::testing::TempHome home;
  const fs::path root = home.home() / "team-sync";
  test_files::write_file(root / "knowledge/note.md", "x");
  const fs::path link = home.home() / "linked";
  fs::create_directory_symlink(root, link);
  EXPECT_TRUE(should_schedule_local(link, root / "knowledge/note.md"));
  EXPECT_TRUE(should_schedule_local(root, link / "knowledge/note.md"));
  EXPECT_FALSE(should_schedule_local(link, root / "documents/x.md"));
}

TEST(KnowledgeWatch, BlankTeamStartsNothing) {
  quorval::testing::TempHome home;
  keshd::testing::LogCapture log;
  boost::asio::io_context io;
  spawn(io.get_executor(),
        dispatch::SyncDispatcher(home.keshd_home(), std::make_shared<keshd::testing::FakeBackend>()), "");
  EXPECT_EQ(io.run(), 0u);
  EXPECT_NE(log.text().find("debug knowledge watch not started: daemon is not onboarded to a team"),
            std::string::npos);
}

}  // namespace
}  // namespace keshd::sync::watch
