// Exports of real session files, written by hand in the agent's JSON-lines
// session format.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/pi_rpc/transcript/export.hpp"

namespace keshd::runtime::pi_rpc::transcript {
namespace {

namespace fs = std::filesystem;
using config::session_store::SessionBinding;
using Kind = TranscriptErrorKind;

// These lines are compact JSON without a final line break. An unredacted entry is written back
// byte for byte, members in order, so the tests can paste the constants into the expected output.
const std::string kHeader =
    R"({"type":"session","version":3,"id":"0b9c","timestamp":"2025-01-02T03:04:05.678Z","cwd":"/work/app"})";
const std::string kUser =
    R"({"type":"message","id":"m1","parentId":null,"timestamp":"2025-01-02T03:04:06.000Z","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})";
// The text holds one three-part token and one sk- key, so a single entry shows both replacements.
const std::string kAssistant =
    R"({"type":"message","id":"m2","parentId":"m1","message":{"role":"assistant","content":[{"type":"text","text":"token eyJab.cd.ef and sk-abcdefgh1"}]}})";

// Binary mode keeps \r\n and invalid UTF-8 bytes exactly as given. The stream is a temporary that
// closes at the end of the statement, so the content is written out before an export reads it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Fixes the third argument of make, so bindings differ just in session, workspace and agent
// session id.
SessionBinding binding(std::string session, std::string workspace, std::string acp) {
  return SessionBinding::make(std::move(session), std::move(workspace), 1, std::move(acp));
}

// Gives each test its own folder tree, with the sessions folder two levels below the root. That
// depth leaves room for files that lie outside the sessions folder but are still removed with the
// root.
class TranscriptExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps tests of one run apart. A
    // parameterised test has a slash in its name, so its root is nested one folder deeper, which
    // create_directories copes with.
    root_ = fs::temp_directory_path() / ("transcript-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(sessions());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path sessions() const { return root_ / "state" / "pi-sessions"; }

  // Exports collab-1 from the test's sessions folder. Bindings of any other session passed in are
  // expected to be ignored.
  std::expected<PiTranscriptBundle, TranscriptError> run(
      const std::vector<SessionBinding>& bindings, std::optional<std::string_view> workspace = std::nullopt,
      bool redact = true) {
    return export_session(ExportRequest{"collab-1", bindings, workspace, sessions(), redact});
  }

  fs::path root_;
};

TEST_F(TranscriptExportTest, BundleHoldsEveryBoundSessionInOrder) {
  write_file(sessions() / "w1" / "a.jsonl", kHeader + "\n" + kUser + "\n");
  // The \r\n ending must not show up in the exported entry.
  write_file(sessions() / "w2" / "b.jsonl", kHeader + "\r\n");
  const std::string absolute = (sessions() / "w2" / "b.jsonl").string();
  const std::vector<SessionBinding> bindings = {
      binding("collab-1", "w1", "pi:w1/a.jsonl"),
      binding("collab-2", "w1", "pi:w1/a.jsonl"),  // another session
      binding("collab-1", "w2", "pi:" + absolute),
  };
  // This instant is 2025-01-02T03:04:05.678Z. Passing it in makes exported_at predictable, so the
  // whole bundle can be compared as text.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'735'787'045'678));
  auto bundle = export_session(ExportRequest{"collab-1", bindings, std::nullopt, sessions(), false}, at);
  ASSERT_TRUE(bundle) << bundle.error().display();

  // A relative id appears as it was bound, while session_file gives the full path. The header line
  // counts as an entry, hence 2 for the first file and 1 for the second.
  const std::string expected =
      R"({"quorval_session_id":"collab-1","exported_at":"2025-01-02T03:04:05.678Z",)"
      R"("source":"pi_jsonl","transcripts":[)"
      R"({"workspace_id":"w1","acp_session_id":"pi:w1/a.jsonl","session_file":")" +
      (sessions() / "w1/a.jsonl").string() + R"(","entry_count":2,"skipped_lines":0,"entries":[)" + kHeader +
      "," + kUser + R"(]},{"workspace_id":"w2","acp_session_id":"pi:)" + absolute + R"(","session_file":")" +
      absolute + R"(","entry_count":1,"skipped_lines":0,"entries":[)" + kHeader + "]}]}";
  EXPECT_EQ(bundle_text(*bundle).value(), expected);
  const BundleAnswer answer = answer_bundle(*bundle);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body, expected);
}

struct SelectCase {
  const char* name;
  std::vector<std::string> acp_ids;  // bindings of collab-1 in workspace w1
  // Ids in the order they must come out, written with "@" like acp_ids.
  std::vector<std::string> exported;
  // Unset means the export must succeed and yield exactly the ids in exported.
  std::optional<Kind> error;
};

// googletest finds this overload by argument lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const SelectCase& c, std::ostream* os) {
  *os << c.name;
}

class SelectTest : public TranscriptExportTest, public ::testing::WithParamInterface<SelectCase> {
 protected:
  void SetUp() override {
    TranscriptExportTest::SetUp();
    write_file(sessions() / "a.jsonl", kHeader + "\n");
    write_file(sessions() / "sub" / "b.jsonl", kHeader + "\n");
    write_file(root_ / "outside.jsonl", kHeader + "\n");
    // The folder name begins with "pi-sessions", so a plain string prefix test would take this
    // file for one inside the sessions folder.
    write_file(root_ / "state" / "pi-sessions-evil" / "c.jsonl", kHeader + "\n");
    // Two links whose own paths lie inside the sessions folder. Only their targets tell them
    // apart, so the export has to resolve links before it decides.
    fs::create_symlink(root_ / "outside.jsonl", sessions() / "escape.jsonl");
    fs::create_symlink(sessions() / "a.jsonl", sessions() / "alias.jsonl");
    fs::create_directories(sessions() / "folder.jsonl");
    // No process writes to this pipe, so an ordinary blocking open for reading would hang the
    // test. The export has to turn it down without waiting for data.
    ASSERT_EQ(::mkfifo((sessions() / "fifo.jsonl").c_str(), 0600), 0);
  }
  // "@" stands for the test's root folder.
  std::string expand(const std::string& id) const {
    // The root is known only once the test runs, after the case table has been built.
    // "pi:@/outside.jsonl" becomes "pi:", the root path and "/outside.jsonl"; an id without "@" is
    // returned unchanged.
    const auto at = id.find('@');
    return at == std::string::npos ? id : id.substr(0, at) + root_.string() + id.substr(at + 1);
  }
};

TEST_P(SelectTest, ExportsOnlyFilesInsideTheSessionsFolder) {
  const SelectCase& c = GetParam();
  std::vector<SessionBinding> bindings;
  for (const std::string& id : c.acp_ids)
    bindings.push_back(binding("collab-1", "w1", expand(id)));
  auto bundle = run(bindings);
  if (c.error) {
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error().kind, *c.error);
    return;
  }
  ASSERT_TRUE(bundle) << bundle.error().display();
  std::vector<std::string> exported;
  for (const auto& transcript : bundle->transcripts)
    exported.push_back(transcript.acp_session_id);
  std::vector<std::string> expected;
  for (const std::string& id : c.exported)
    expected.push_back(expand(id));
  // Ids come back as they were bound, not normalised: "pi:./sub//b.jsonl" keeps its dot and its
  // double slash.
  EXPECT_EQ(exported, expected);
}

// "pi:../../outside.jsonl" climbs from the sessions folder to the root, where the file does exist,
// so the refusal is about place and not absence. "pi:sub/../a.jsonl" is refused although it would
// land inside. One good file is enough for success, and the refused binding beside it is dropped.
// If nothing is left, OutsideSessionsDir wins over NotFound, even when the missing file is bound
// first. The last argument supplies test names, which googletest requires to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bindings, SelectTest,
    ::testing::Values(
        SelectCase{"relative", {"pi:a.jsonl", "pi:sub/b.jsonl"}, {"pi:a.jsonl", "pi:sub/b.jsonl"}, {}},
        SelectCase{
            "absolute_inside", {"pi:@/state/pi-sessions/a.jsonl"}, {"pi:@/state/pi-sessions/a.jsonl"}, {}},
        SelectCase{"redundant_separators", {"pi:./sub//b.jsonl"}, {"pi:./sub//b.jsonl"}, {}},
        SelectCase{"prefix_alone", {"pi:"}, {}, Kind::NotFound},
        SelectCase{"other_agent", {"acp:a.jsonl", "a.jsonl"}, {}, Kind::NotFound},
        SelectCase{"parent_leaving", {"pi:../../outside.jsonl"}, {}, Kind::OutsideSessionsDir},
        SelectCase{"parent_landing_inside", {"pi:sub/../a.jsonl"}, {}, Kind::OutsideSessionsDir},
        SelectCase{"absolute_outside", {"pi:@/outside.jsonl"}, {}, Kind::OutsideSessionsDir},
        SelectCase{"sibling_with_same_prefix",
                   {"pi:@/state/pi-sessions-evil/c.jsonl"},
                   {},
                   Kind::OutsideSessionsDir},
        SelectCase{"link_leading_out", {"pi:escape.jsonl"}, {}, Kind::OutsideSessionsDir},
        SelectCase{"link_staying_inside", {"pi:alias.jsonl"}, {"pi:alias.jsonl"}, {}},
        SelectCase{"missing", {"pi:nope.jsonl"}, {}, Kind::NotFound},
        SelectCase{"folder", {"pi:folder.jsonl"}, {}, Kind::NotFound},
        SelectCase{"fifo", {"pi:fifo.jsonl"}, {}, Kind::NotFound},
        SelectCase{"outside_beside_good", {"pi:escape.jsonl", "pi:a.jsonl"}, {"pi:a.jsonl"}, {}},
        SelectCase{
            "outside_beside_missing", {"pi:nope.jsonl", "pi:../x.jsonl"}, {}, Kind::OutsideSessionsDir}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TranscriptExportTest, MissingSessionsFolderStillRefusesPathsOutsideIt) {
  // Without the folder no path can be resolved through links, so only the
  // comparison of the paths as written keeps this file out.
  write_file(root_ / "outside.jsonl", kHeader + "\n");
  // SetUp has already created the folder, so it has to be removed again here.
  fs::remove_all(sessions());
  auto bundle = run({binding("collab-1", "w1", "pi:" + (root_ / "outside.jsonl").string())});
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().kind, Kind::OutsideSessionsDir);
}

TEST_F(TranscriptExportTest, WorkspaceFilterSelects) {
  write_file(sessions() / "a.jsonl", kHeader + "\n");
  write_file(sessions() / "b.jsonl", kUser + "\n");
  const std::vector<SessionBinding> bindings = {binding("collab-1", "w1", "pi:a.jsonl"),
                                                binding("collab-1", "w2", "pi:b.jsonl")};
  // Each binding has its own workspace, so the workspace ids alone show which ones were picked and
  // in what order.
  const auto ids = [](const PiTranscriptBundle& bundle) {
    std::vector<std::string> out;
    for (const auto& t : bundle.transcripts)
      out.push_back(t.workspace_id);
    return out;
  };
  EXPECT_EQ(ids(run(bindings, "w2").value()), (std::vector<std::string>{"w2"}));
  EXPECT_EQ(ids(run(bindings, "").value()), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(ids(run(bindings).value()), (std::vector<std::string>{"w1", "w2"}));
  // A filter that matches no binding is an error, not a bundle without transcripts.
  EXPECT_EQ(run(bindings, "w3").error().kind, Kind::NotFound);
}

// One file text and its outcome: either the counts of kept and skipped lines, or the line that
// makes the export fail.
struct LinesCase {
  const char* name;
  std::string text;
  std::size_t entries;
  // Lines with text that were passed over. Blank lines count neither here nor in entries.
  std::size_t skipped;
  std::size_t invalid_line;  // 0: the export succeeds
};

void PrintTo(const LinesCase& c, std::ostream* os) {
  *os << c.name;
}

class LinesTest : public TranscriptExportTest, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(LinesTest, ReadsEachLineAsJson) {
  const LinesCase& c = GetParam();
  write_file(sessions() / "a.jsonl", c.text);
  auto bundle = run({binding("collab-1", "w1", "pi:a.jsonl")});
  if (c.invalid_line != 0) {
    ASSERT_FALSE(bundle);
    // The whole error is compared, so its detail must be empty and its line number exact.
    EXPECT_EQ(bundle.error(), (TranscriptError{Kind::InvalidJsonl, {}, c.invalid_line}));
    return;
  }
  ASSERT_TRUE(bundle) << bundle.error().display();
  ASSERT_EQ(bundle->transcripts.size(), 1u);
  EXPECT_EQ(bundle->transcripts[0].entry_count, c.entries);
  EXPECT_EQ(bundle->transcripts[0].entries.size(), c.entries);
  EXPECT_EQ(bundle->transcripts[0].skipped_lines, c.skipped);
}

// A line that parses is an entry, bare values such as 42 included. A line that does not parse is
// fatal if it starts with { or [, as an object or array cut short, and is otherwise skipped;
// "world}" is skipped because its brace comes last. Line numbers start at 1 and include blank
// lines: in cut_object_on_line_3 the blank is 1, the header 2 and the cut object 3. Spaces, tabs
// and \r around a value are ignored, and a last line without a line feed still counts.
INSTANTIATE_TEST_SUITE_P(
    Files, LinesTest,
    ::testing::Values(
        LinesCase{"blank_object_garbage_object", "\n" + kHeader + "\ngarbage\n" + kUser + "\n", 2, 1, 0},
        LinesCase{"cut_object_on_line_3", "\n" + kHeader + "\n{\"type\":\"mess\n" + kUser + "\n", 0, 0, 3},
        LinesCase{"cut_array", kHeader + "\n[1,\n", 0, 0, 2},
        LinesCase{"crlf_and_padding", kHeader + "\r\n  \t" + kUser + "  \r\n\r\n", 2, 0, 0},
        LinesCase{"no_final_line_feed", kHeader + "\n" + kUser, 2, 0, 0},
        LinesCase{"bare_values", "42\n\"text\"\ntrue\n", 3, 0, 0},
        LinesCase{"stray_text_only", "hello\nworld}\n", 0, 2, 0}, LinesCase{"empty_file", "", 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The readable first file does not save the export, unlike a binding that is refused or missing
// beside a good one.
TEST_F(TranscriptExportTest, BrokenFileFailsTheWholeExport) {
  write_file(sessions() / "good.jsonl", kHeader + "\n");
  write_file(sessions() / "bad.jsonl", kHeader + "\n" + kUser + "\n{\"cut\n");
  auto bundle = run({binding("collab-1", "w1", "pi:good.jsonl"), binding("collab-1", "w1", "pi:bad.jsonl")});
  ASSERT_FALSE(bundle);
  // The number counts within the broken file: header 1, user message 2, cut object 3. Counting on
  // from the good file would give 4.
  EXPECT_EQ(bundle.error(), (TranscriptError{Kind::InvalidJsonl, {}, 3}));
  EXPECT_EQ(bundle.error().display(), "invalid JSON on line 3 of pi session file");
}

TEST_F(TranscriptExportTest, FileThatIsNotUtf8IsAnIoError) {
  // The line starts with { and has its closing brace, so the bad bytes are its sole defect. They
  // are reported as Io with a detail, not as InvalidJsonl.
  write_file(sessions() / "a.jsonl", kHeader + "\n{\"text\":\"\xff\xfe\"}\n");
  auto bundle = run({binding("collab-1", "w1", "pi:a.jsonl")});
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().kind, Kind::Io);
  EXPECT_FALSE(bundle.error().detail.empty());
}

TEST_F(TranscriptExportTest, RedactionIsOnUnlessTheCallerOptsOut) {
  // 400 base64 characters under the key "data" are long enough to be treated as a blob, so
  // redaction drops that member and keeps type and mimeType.
  const std::string image =
      R"({"type":"image","data":")" + std::string(400, 'Q') + R"(","mimeType":"image/png"})";
  write_file(sessions() / "a.jsonl", kAssistant + "\n" + image + "\n");
  const std::vector<SessionBinding> bindings = {binding("collab-1", "w1", "pi:a.jsonl")};

  auto redacted = run(bindings, std::nullopt, true);
  ASSERT_TRUE(redacted);
  const auto& entries = redacted->transcripts[0].entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["message"]["content"][0]["text"], "token [redacted] and [redacted-key]");
  EXPECT_EQ(entries[1].dump(), R"({"type":"image","mimeType":"image/png"})");

  auto plain = run(bindings, std::nullopt, false);
  ASSERT_TRUE(plain);
  // With redaction off, both entries must be written back exactly as they stood in the file.
  EXPECT_EQ(plain->transcripts[0].entries[0].dump(), kAssistant);
  EXPECT_EQ(plain->transcripts[0].entries[1].dump(), image);
}

TEST_F(TranscriptExportTest, UnserialisableBundleIsAnsweredAsServerError) {
  write_file(sessions() / "a.jsonl", kHeader + "\n");
  // A workspace id that is not UTF-8 cannot be written as JSON.
  auto bundle = run({binding("collab-1", "w\xff", "pi:a.jsonl")});
  // The export itself succeeds, because the bad byte comes from the binding and not from the file.
  // The failure appears only when the bundle is written as text, and answer_bundle turns it into a
  // plain-text 500.
  ASSERT_TRUE(bundle);
  EXPECT_FALSE(bundle_text(*bundle));
  const BundleAnswer answer = answer_bundle(*bundle);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
  EXPECT_NE(answer.body.find("UTF-8"), std::string::npos) << answer.body;
}

// A path, a possible base folder, and whether the path is that folder or lies below it.
struct PrefixCase {
  const char* path;
  const char* base;
  bool starts;
};

void PrintTo(const PrefixCase& c, std::ostream* os) {
  *os << c.path << " / " << c.base;
}

class PathStartsWithTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PathStartsWithTest, ComparesWholeComponents) {
  EXPECT_EQ(path_starts_with(GetParam().path, GetParam().base), GetParam().starts);
}

// "/a/bc" shares its first characters with "/a/b" but not its second component, so it does not
// match. Doubled slashes, "." and a trailing slash make no difference. ".." is not resolved:
// "/x/../a/b" starts with x, so it is not under "/a". A relative path never matches an absolute
// base.
INSTANTIATE_TEST_SUITE_P(Paths, PathStartsWithTest,
                         ::testing::Values(PrefixCase{"/a/b/c", "/a/b", true},
                                           PrefixCase{"/a/bc", "/a/b", false},
                                           PrefixCase{"/a/b", "/a/b", true}, PrefixCase{"/a", "/a/b", false},
                                           PrefixCase{"/a//b/./c", "/a/b", true},
                                           PrefixCase{"/a/b/c", "/a/./b/", true},
                                           PrefixCase{"a/b", "/a", false}, PrefixCase{"a/b", "a", true},
                                           PrefixCase{"/x/../a/b", "/a", false}));

struct TimeCase {
  std::int64_t millis;
  const char* text;
};

void PrintTo(const TimeCase& c, std::ostream* os) {
  *os << c.millis;
}

class Rfc3339Test : public ::testing::TestWithParam<TimeCase> {};

TEST_P(Rfc3339Test, WritesUtcWithMilliseconds) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(GetParam().millis));
  EXPECT_EQ(rfc3339_millis(at), GetParam().text);
}

// The value 5 ms past the second must be padded to .005, and that case also falls on a leap day.
// For -1 the seconds have to be rounded down, not towards zero, to give second 59 of the previous
// day with 999 ms.
INSTANTIATE_TEST_SUITE_P(Times, Rfc3339Test,
                         ::testing::Values(TimeCase{0, "1970-01-01T00:00:00.000Z"},
                                           TimeCase{1'735'787'045'678, "2025-01-02T03:04:05.678Z"},
                                           TimeCase{951'782'400'005, "2000-02-29T00:00:00.005Z"},
                                           TimeCase{-1, "1969-12-31T23:59:59.999Z"}));

}  // namespace
}  // namespace keshd::runtime::pi_rpc::transcript
