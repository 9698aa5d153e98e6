/*
 * Checks the identifiers that stand for workspace directories, the errors raised when one is
 * refused, and the text forms of errors and apply outcomes. An identifier is the path's bytes in
 * URL-safe base64 without padding. Encoding and decoding both also look at the file system, so the
 * tests work on real directories, mostly below a temporary home. Where a path would be refused by
 * encode_workspace_path, the identifier is built with base64url_encode, which does no such checks.
 */
#include "workspace/control/workspace_id.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quorval/records/json.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/control/apply_outcome.hpp"
#include "workspace/control/error.hpp"

namespace keshd::workspace::control {
namespace {

namespace fs = std::filesystem;
using Kind = WorkspaceControlError::Kind;

// Clients hold this value, so it must not change. The first three bytes, "/tm", become L3Rt, and
// the remaining "p" becomes cA, without the == that standard base64 would add. The test needs /tmp
// to be a directory.
TEST(WorkspaceId, TmpHasTheIdentifierItsClientsKnow) {
  auto id = encode_workspace_path("/tmp");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "L3RtcA");
  auto path = decode_workspace_path("L3RtcA");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->native(), "/tmp");
}

// Accepting these would give one path several identifiers. In L3RtcB the last character sets a bit
// that belongs to no byte, so a lenient decoder would also read it as /tmp. Nine characters, or
// one, leave a single character over, whose six bits cannot make a byte.
TEST(WorkspaceId, StrictDecodingRefusesWhatAnotherEncoderWouldWrite) {
  struct Case {
    const char* identifier;
    const char* why;
  };
  const Case cases[] = {
      {"L3RtcA==", "standard padding"},
      {"L3RtcB", "non-zero trailing bits"},
      {"L3R+cA", "standard alphabet"},
      {"L3R/cA", "standard alphabet"},
      {"L3RtcAxyz", "a length that cannot occur"},
      {"L", "a single character"},
      {"", "empty"},
      {"L3Rt cA", "white space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto path = decode_workspace_path(c.identifier);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().kind(), Kind::WorkspaceNotFound);
  }
  // A refused text is reported as received, padding and all.
  EXPECT_EQ(decode_workspace_path("L3RtcA==").error().display(), "workspace not found: L3RtcA==");
}

// The string grows by one byte each round, so it covers lengths 1 to 256, with each remainder by
// three, and every byte value. The codec works on raw bytes and does not ask for UTF-8.
TEST(WorkspaceId, CodecRoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i));
    auto decoded = base64url_decode(base64url_encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << i;
    EXPECT_EQ(*decoded, bytes);
  }
  // These two bytes split into the values 62, 63 and 60, which reach both characters that differ
  // from the standard alphabet.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(WorkspaceId, DecodingNamesTheDecodedPathWhenItIsNoDirectory) {
  quorval::testing::TempHome home;
  fs::path file = home.home() / "file.txt";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  fs::path missing = home.home() / "missing";
  for (const fs::path& p : {file, missing}) {
    // encode_workspace_path refuses both paths, as checked below, so the identifier has to come
    // from the bare codec.
    auto decoded = decode_workspace_path(base64url_encode(p.native()));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().display(), "workspace not found: " + p.native());
    auto encoded = encode_workspace_path(p);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().display(), "workspace not found: " + p.native());
  }
}

TEST(WorkspaceId, TwoSpellingsAreTwoIdentifiersOfOneDirectory) {
  quorval::testing::TempHome home;
  fs::path dir = home.home() / "project";
  fs::create_directories(dir);
  auto plain = encode_workspace_path(dir);
  // The path is encoded as spelled, without normalising the trailing slash. Different identifiers
  // therefore do not prove different directories.
  auto slashed = encode_workspace_path(dir.native() + "/");
  ASSERT_TRUE(plain && slashed);
  EXPECT_NE(*plain, *slashed);
  EXPECT_EQ(decode_workspace_path(*plain)->native(), dir.native());
  EXPECT_EQ(decode_workspace_path(*slashed)->native(), dir.native() + "/");
}

TEST(WorkspaceId, PathsThatAreNotUtf8AreInvalidInput) {
  // The byte 0xff never occurs in UTF-8. The answer is invalid input and not "workspace not
  // found", so the encoding problem is what gets reported.
  auto encoded = encode_workspace_path(fs::path(std::string("/tmp/\xff")));
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().display(), "invalid input: workspace path is not UTF-8");
  // Decoded bytes that are not UTF-8 are reported by the identifier.
  std::string id = base64url_encode("/tmp/\xff");
  EXPECT_EQ(decode_workspace_path(id).error().display(), "workspace not found: " + id);
}

TEST(WorkspaceId, TheRootAndTheHomeFolderAreNeverWorkspaces) {
  quorval::testing::TempHome home;
  fs::create_directories(home.home() / "sub");
  fs::create_symlink("/", home.home() / "to-root");
  // Comparing the text alone would let most of these through. "//", "sub/.." and the symlink must
  // be resolved before they can be recognised as the root or the home folder, and "sub" is created
  // above so that "sub/.." exists.
  const std::string refused[] = {"/", "//", home.home().native(), home.home().native() + "/sub/..",
                                 (home.home() / "to-root").native()};
  for (const std::string& p : refused) {
    SCOPED_TRACE(p);
    auto decoded = decode_workspace_path(base64url_encode(p));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), Kind::WorkspaceNotFound);
    EXPECT_FALSE(encode_workspace_path(p).has_value());
  }
  // Only the home folder itself is refused; a directory below it remains a valid workspace.
  EXPECT_TRUE(decode_workspace_path(base64url_encode((home.home() / "sub").native())).has_value());
}

// The display form is a fixed prefix plus the text, while the debug form is the variant's name
// around the quoted text.
TEST(WorkspaceControlError, DisplaysAndDebugFormsFollowTheVariant) {
  struct Case {
    WorkspaceControlError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {WorkspaceControlError::workspace_not_found("x"), "workspace not found: x", "WorkspaceNotFound(\"x\")"},
      {WorkspaceControlError::not_found("r"), "not found: r", "NotFound(\"r\")"},
      {WorkspaceControlError::io("disk"), "io error: disk", "Io(\"disk\")"},
      {WorkspaceControlError::parse("bad"), "parse error: bad", "Parse(\"bad\")"},
      {WorkspaceControlError::invalid_input("k"), "invalid input: k", "InvalidInput(\"k\")"},
      {WorkspaceControlError::active_turn("w"), "workspace has active turn: w", "ActiveTurn(\"w\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The JSON form is a snake case string with no object around it; debug_name gives the enumerator's
// own spelling.
TEST(ApplyOutcomeTest, IsWrittenAsABareString) {
  EXPECT_EQ(quorval::records::to_json(ApplyOutcome::AppliedLive), "\"applied_live\"");
  EXPECT_EQ(quorval::records::to_json(ApplyOutcome::ReloadRequired), "\"reload_required\"");
  EXPECT_EQ(quorval::records::to_json(ApplyOutcome::RestartRequired), "\"restart_required\"");
  EXPECT_EQ(debug_name(ApplyOutcome::RestartRequired), "RestartRequired");
}

}  // namespace
}  // namespace keshd::workspace::control
