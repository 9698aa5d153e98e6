/*
 * Checks how a skill pack folder becomes a manifest of hashes, sizes, times and executable flags,
 * and how that manifest later reveals local edits. The tests start with hashing and time
 * conversion, go on to the manifest, its JSON forms and the pack digest, and end with inspect(),
 * which compares a stored manifest with the folder on disk. The fixtures work on real files in a
 * temporary home. Times are part of the manifest, so a test that expects exact output must set
 * them after its last write.
 */
#include "quorval/skillpack/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::skillpack::manifest {
namespace {

namespace fs = std::filesystem;
using skillpack::testing::make_symlink;
using skillpack::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets a file's modification time to `seconds` and `nanos` after the epoch.
void set_mtime(const fs::path& file, std::int64_t seconds, long nanos) {
  // The two slots are access and modification time, in that order. AT_SYMLINK_NOFOLLOW stamps a
  // link itself rather than its target. A failed ASSERT here leaves only this helper, and the
  // calling test runs on.
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Gets an independent reference hash by piping the bytes through the sha256sum tool. Its output is
// the hash, blanks and a "-", so the first 64 characters are the hex digest. EXPECT is used
// because ASSERT can't be used in a function that returns a value.
std::string sha256sum_of(const std::string& bytes) {
  quorval::testing::RunOptions options;
  options.stdin_text = bytes;
  const auto result = quorval::testing::run({"sha256sum", "-"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out.substr(0, 64);
}

class ManifestTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  // Must stay below home_, because members are initialised in declaration order and this one reads
  // home_. It only names the folder; each test creates it by writing files.
  fs::path pack_ = home_.home() / "pack";
};

TEST(Sha256, KnownVectorsAndFilesAgreeWithSha256sum) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  quorval::testing::TempHome home;
  std::string big;
  // The pattern repeats every 251 bytes, a prime, so blocks of a power-of-two size differ from
  // their neighbours and a skipped or swapped block would change the hash.
  for (int i = 0; i < 700'000; ++i)
    big.push_back(static_cast<char>(i * 31 % 251));
  write_file(home.home() / "big.bin", big);
  const auto hashed = file_sha256(home.home() / "big.bin");
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(*hashed, sha256sum_of(big));
  EXPECT_EQ(*hashed, sha256_hex(big));

  const auto missing = file_sha256(home.home() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

// Only regular files are hashed: a FIFO is refused at once, not waited on.
TEST(Sha256, NonRegularFilesAreRefused) {
  quorval::testing::TempHome home;
  const fs::path fifo = home.home() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto piped = file_sha256(fifo);
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().message, "not a regular file");
  // A folder is refused as well, but with its own error code.
  const auto folder = file_sha256(home.home());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);
}

// Whole milliseconds are kept and the rest is cut off, not rounded: 123'999'999 ns gives 123. A
// time before the epoch (-1 s plus 0.5 s) and one whose milliseconds overflow 64 bits both give 0.
TEST(MtimeMs, TruncatesAndRefusesWhatCannotBeRepresented) {
  struct stat st {};
  st.st_mtim = {1'700'000'000, 123'999'999};
  EXPECT_EQ(mtime_ms(st), 1'700'000'000'123u);
  st.st_mtim = {-1, 500'000'000};
  EXPECT_EQ(mtime_ms(st), 0u);
  st.st_mtim = {std::numeric_limits<time_t>::max(), 0};
  EXPECT_EQ(mtime_ms(st), 0u);
}

// Seven names go in and three entries come out: the missing file, the folder and the link are left
// out without an error, and the repeated SKILL.md counts once. Mode 0610 has no execute bit for
// the owner, which shows that the group bit alone sets exec.
TEST_F(ManifestTest, BuildManifestForRecordsEachListedRegularFile) {
  write_file(pack_ / "SKILL.md", "hello");
  write_file(pack_ / "bin/run.sh", "#!/bin/sh\n", 0754);
  write_file(pack_ / "group-exec", "", 0610);
  fs::create_directories(pack_ / "folder");
  make_symlink("SKILL.md", pack_ / "link");
  // Set after the write, which would otherwise replace it. 42'000'000 ns is 42 ms, hence the time
  // ending in 042 below.
  set_mtime(pack_ / "SKILL.md", 1'600'000'000, 42'000'000);

  const auto manifest = build_manifest_for(
      pack_, {"SKILL.md", "bin/run.sh", "group-exec", "missing", "folder", "link", "SKILL.md"});
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  EXPECT_THAT(*manifest, ::testing::SizeIs(3));
  EXPECT_EQ(manifest->at("SKILL.md"), (ManagedFile{sha256_hex("hello"), 5, 1'600'000'000'042u, false}));
  EXPECT_TRUE(manifest->at("bin/run.sh").exec);
  EXPECT_TRUE(manifest->at("group-exec").exec);
}

TEST_F(ManifestTest, DigestIsTheHashOfTheCompactManifest) {
  write_file(pack_ / "SKILL.md", "# demo\n");
  write_file(pack_ / "scripts/run.sh", "echo hi\n", 0755);
  write_file(pack_ / ".DS_Store", "ignored");
  write_file(pack_ / ".dunmire/origin.json", "{}");
  set_mtime(pack_ / "SKILL.md", 1'700'000'000, 5'000'000);
  set_mtime(pack_ / "scripts/run.sh", 1'700'000'001, 0);

  // Spelled out by hand to fix the exact bytes that are hashed: no blanks, a fixed key order, and
  // paths sorted by byte, so "SKILL.md" comes before "scripts/run.sh". Changing any of this
  // changes the digest of every pack. The .DS_Store and .dunmire files must not appear.
  const std::string compact = "{\"SKILL.md\":{\"sha256\":\"" + sha256_hex("# demo\n") +
                              "\",\"size\":7,\"mtimeMs\":1700000000005,\"exec\":false},"
                              "\"scripts/run.sh\":{\"sha256\":\"" +
                              sha256_hex("echo hi\n") +
                              "\",\"size\":8,\"mtimeMs\":1700000001000,\"exec\":true}}";
  const auto built = build_manifest(pack_);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(write_manifest_compact(*built), compact);
  EXPECT_EQ(package_digest(pack_), "sha256:" + sha256sum_of(compact));
}

// Thumbs.db is ignored, so the manifest is empty and the hashed text is "{}". A missing folder is
// an error and does not get this digest.
TEST_F(ManifestTest, DigestOfAPackWithoutManagedFilesIsTheHashOfAnEmptyObject) {
  fs::create_directories(pack_);
  write_file(pack_ / "Thumbs.db", "");
  EXPECT_EQ(package_digest(pack_), "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_FALSE(package_digest(home_.home() / "missing").has_value());
}

TEST_F(ManifestTest, DigestCoversTimesAndExecutableFlags) {
  write_file(pack_ / "SKILL.md", "x");
  set_mtime(pack_ / "SKILL.md", 1'700'000'000, 0);
  const auto before = package_digest(pack_);
  // One millisecond later is the smallest step a manifest can show.
  set_mtime(pack_ / "SKILL.md", 1'700'000'000, 1'000'000);
  const auto touched = package_digest(pack_);
  // Changing permissions leaves the modification time alone, so only the exec flag can account for
  // the new digest.
  fs::permissions(pack_ / "SKILL.md", fs::perms::owner_exec, fs::perm_options::add);
  const auto executable = package_digest(pack_);
  ASSERT_TRUE(before && touched && executable);
  EXPECT_NE(*before, *touched);
  EXPECT_NE(*touched, *executable);
}

TEST(ManifestJson, CompactWriterEscapesOnlyWhatJsonRequires) {
  const Manifest manifest = {
      {"q\"b\\s/\x7F\xC3\xA9\x01\x1F\b\t\n\f\r", ManagedFile{"h", 1, 2, true}},
  };
  EXPECT_EQ(write_manifest_compact(manifest),
            "{\"q\\\"b\\\\s/\x7F\xC3\xA9\\u0001\\u001f\\b\\t\\n\\f\\r\":"
            "{\"sha256\":\"h\",\"size\":1,\"mtimeMs\":2,\"exec\":true}}");
  EXPECT_EQ(write_manifest_compact({}), "{}");

  // The byte 0xFF can't occur in UTF-8, so the writer returns an error instead of altering the
  // path.
  const auto invalid = write_manifest_compact({{"bad\xFF", ManagedFile{}}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().code, std::errc::illegal_byte_sequence);
}

// The size is the largest 64-bit value and must come out digit for digit, which a detour through
// double would not manage. The text has no final line feed.
TEST(ManifestJson, PrettyWriterNestsWithTwoSpaces) {
  const Manifest manifest = {
      {"a", ManagedFile{"x", 1, 2, false}},
      {"b/c", ManagedFile{"y", 18446744073709551615u, 0, true}},
  };
  EXPECT_EQ(write_manifest_pretty(manifest),
            "{\n"
            "  \"a\": {\n"
            "    \"sha256\": \"x\",\n"
            "    \"size\": 1,\n"
            "    \"mtimeMs\": 2,\n"
            "    \"exec\": false\n"
            "  },\n"
            "  \"b/c\": {\n"
            "    \"sha256\": \"y\",\n"
            "    \"size\": 18446744073709551615,\n"
            "    \"mtimeMs\": 0,\n"
            "    \"exec\": true\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_manifest_pretty({}, 3), "{}");
}

class InspectTest : public ManifestTest {
 protected:
  void SetUp() override {
    write_file(pack_ / "SKILL.md", "# skill\n");
    write_file(pack_ / "docs/guide.md", "guide");
    write_file(pack_ / "run.sh", "echo", 0644);
    // Taken after the three writes, so each test starts from a pack that matches its baseline. If
    // the build fails, value() throws and the test fails in SetUp.
    baseline_ = build_manifest(pack_).value();
  }
  DirtyState inspect_now() { return inspect(pack_, baseline_); }
  Manifest baseline_;
};

// An empty manifest counts as none, so the three files on disk are not reported as added.
TEST_F(InspectTest, NoManifestWhenAbsentOrEmpty) {
  EXPECT_EQ(inspect(pack_, std::nullopt), DirtyState(NoManifest{}));
  EXPECT_EQ(inspect(pack_, Manifest{}), DirtyState(NoManifest{}));
}

TEST_F(InspectTest, UntouchedPackIsClean) {
  EXPECT_EQ(inspect_now(), DirtyState(Clean{}));
}

TEST_F(InspectTest, ReportsChangedMissingAndAdded) {
  write_file(pack_ / "docs/guide.md", "edited");
  fs::remove(pack_ / "SKILL.md");
  fs::permissions(pack_ / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  write_file(pack_ / "new.md", "");
  write_file(pack_ / ".DS_Store", "");  // ignored, so not added
  // The lists are changed, missing and added, in that order. run.sh keeps its content and is
  // listed for its new execute bit alone.
  EXPECT_EQ(inspect_now(), DirtyState(Dirty{{"docs/guide.md", "run.sh"}, {"SKILL.md"}, {"new.md"}}));
}

// A path that now holds a folder or a link still exists, so it counts as changed, neither missing
// nor added.
TEST_F(InspectTest, EntryThatIsNoLongerARegularFileIsChanged) {
  fs::remove(pack_ / "docs/guide.md");
  fs::create_directories(pack_ / "docs/guide.md");
  fs::remove(pack_ / "run.sh");
  make_symlink("SKILL.md", pack_ / "run.sh");
  EXPECT_EQ(inspect_now(), DirtyState(Dirty{{"docs/guide.md", "run.sh"}, {}, {}}));
}

TEST_F(InspectTest, SameContentWithNewTimeIsCleanButChangesTheDigest) {
  const auto digest_before = package_digest(pack_);
  write_file(pack_ / "docs/guide.md", "guide");
  // A fixed old time guarantees a difference; the rewrite alone could land in the same millisecond
  // as the baseline.
  set_mtime(pack_ / "docs/guide.md", 1'000'000'000, 0);
  EXPECT_EQ(inspect_now(), DirtyState(Clean{}));
  EXPECT_NE(package_digest(pack_), digest_before);
}

// For a file this large, inspect() compares size and time first and hashes only if they differ. An
// edit that keeps both therefore goes unnoticed, until the time moves by a second and the hash
// exposes the changed byte.
TEST_F(InspectTest, LargeFileWithSameSizeAndTimeIsTrustedWithoutHashing) {
  const std::string six_mib(6 * 1024 * 1024, 'a');
  write_file(pack_ / "big.bin", six_mib);
  set_mtime(pack_ / "big.bin", 1'700'000'000, 7'000'000);
  // Taken again so that it includes big.bin, which would otherwise be reported as added.
  baseline_ = build_manifest(pack_).value();

  std::string changed = six_mib;
  changed[100] = 'b';
  write_file(pack_ / "big.bin", changed);
  set_mtime(pack_ / "big.bin", 1'700'000'000, 7'000'000);
  EXPECT_EQ(inspect_now(), DirtyState(Clean{}));

  set_mtime(pack_ / "big.bin", 1'700'000'001, 7'000'000);
  EXPECT_EQ(inspect_now(), DirtyState(Dirty{{"big.bin"}, {}, {}}));
}

// "GUIDE" and "guide" are both five bytes and the old time is put back, so only the hash can tell
// them apart.
TEST_F(InspectTest, SmallFilesAreAlwaysHashed) {
  const auto time = fs::last_write_time(pack_ / "docs/guide.md");
  write_file(pack_ / "docs/guide.md", "GUIDE");
  fs::last_write_time(pack_ / "docs/guide.md", time);
  EXPECT_EQ(inspect_now(), DirtyState(Dirty{{"docs/guide.md"}, {}, {}}));
}

// The baseline lists docs/guide.md, yet its removal is not reported because the new rule ignores
// docs/. The ignore file itself is a managed file and shows up as added.
TEST_F(InspectTest, EntriesIgnoredByTheCurrentRulesAreNotCompared) {
  fs::remove(pack_ / "docs/guide.md");
  write_file(pack_ / ".quorvalignore", "docs/\n");
  EXPECT_EQ(inspect_now(), DirtyState(Dirty{{}, {}, {".quorvalignore"}}));
}

// Unlike package_digest(), inspect() does not treat a missing folder as an error.
TEST_F(InspectTest, VanishedFolderIsAllMissingAndNothingAdded) {
  fs::remove_all(pack_);
  EXPECT_EQ(inspect_now(), DirtyState(Dirty{{}, {"SKILL.md", "docs/guide.md", "run.sh"}, {}}));
}

}  // namespace
}  // namespace quorval::skillpack::manifest
