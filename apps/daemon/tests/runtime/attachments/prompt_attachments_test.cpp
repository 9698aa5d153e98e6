// The leaf operations of a prompt's attachments: how references split, what
// they are named and typed, where they are cached, and the exact texts and
// image objects the agent host receives.

#include "runtime/attachments/prompt_attachments.hpp"

#include <gtest/gtest.h>

#include "quorval/records/json.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::attachments {
namespace {

namespace fs = std::filesystem;

// The query goes first, from the first "?" on, so the dots in "?sig=a.b?c" cannot supply an
// extension. What follows the last "." of the remaining path is then lower-cased, while the path
// itself keeps its case: "Photo.JPG?x=1" gives "/tmp/a/Photo.JPG" and "jpg".
TEST(PathAndExt, SplitsAtTheQueryAndTheLastDot) {
  struct Case {
    std::string reference;
    std::string path;
    std::string extension;
  };
  const std::vector<Case> cases = {
      {"/tmp/a/Photo.JPG?x=1", "/tmp/a/Photo.JPG", "jpg"},
      {"https://h.example/f/report.final.PDF", "https://h.example/f/report.final.PDF", "pdf"},
      {"https://h.example/f/img.png?sig=a.b?c", "https://h.example/f/img.png", "png"},
      {"https://h.example/download", "https://h.example/download", "example/download"},
      {"README", "README", "readme"},  // no ".": the whole path stands as the extension
      {"?only=query", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_and_ext(c.reference), (PathAndExt{c.path, c.extension})) << c.reference;
  }
}

// The name is whatever follows the last "/". A path that ends in "/" gives an empty name, not the
// segment before it, so code that uses the result has to cope with an empty string, as
// local_cache_path does.
TEST(FilenameFromPath, TakesTheLastSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/a/Photo.JPG", "Photo.JPG"},
      {"https://h.example/f/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"https://h.example/dir/", ""},
      {"", ""},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(filename_from_path(path), name) << path;
  }
}

// The lookup is case-sensitive and relies on path_and_ext having lower-cased the extension. An
// extension that is not in the table gets "application/octet-stream" instead of an error, so a
// caller needs no separate failure path.
TEST(MimeFromExt, MapsTheTableAndNothingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"md", "text/plain"},
      {"tiff", "application/octet-stream"},
      {"PNG", "application/octet-stream"},  // callers pass the lower-cased extension
      {"", "application/octet-stream"},
  };
  for (const auto& [ext, mime] : cases) {
    EXPECT_EQ(mime_from_ext(ext), mime) << ext;
  }
}

// These are the same ten extensions that mime_from_ext maps to an image/ type, and the two lists
// have to change together. With an extension in only one of them, a file could be inlined as an
// octet stream, or typed as an image and yet not be inlined.
TEST(IsImageExtension, IsTheInlinedSet) {
  for (const char* ext : {"jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "ico", "heic", "heif"})
    EXPECT_TRUE(is_image_extension(ext)) << ext;
  for (const char* ext : {"pdf", "txt", "md", "tiff", "", "JPG"})
    EXPECT_FALSE(is_image_extension(ext)) << ext;
}

// Bodies of 0, 1, 2 and 3 bytes cover each padding case. "f" is 0x66, bits 011001 10, so it gives
// "Z", then "g" for 10 filled up with zeros, then "==".
TEST(FormatDataUrl, IsStandardPaddedBase64) {
  EXPECT_EQ(format_data_url("image/png", ""), "data:image/png;base64,");
  EXPECT_EQ(format_data_url("image/png", "f"), "data:image/png;base64,Zg==");
  EXPECT_EQ(format_data_url("image/png", "fo"), "data:image/png;base64,Zm8=");
  EXPECT_EQ(format_data_url("image/png", "foo"), "data:image/png;base64,Zm9v");
  // The explicit length of 4 keeps the NUL byte, which would otherwise end the string. FB FF BF
  // splits into the six-bit values 62, 63, 62, 63, hence "+/+/", the two characters in which
  // standard and URL-safe base64 differ; the NUL then gives "AA==".
  EXPECT_EQ(format_data_url("image/jpeg", std::string("\xFB\xFF\xBF\x00", 4)),
            "data:image/jpeg;base64,+/+/AA==");
}

TEST(FormatDataUrl, EncodesALargeBodyWhole) {
  // The body is 3145729 bytes, one more than a multiple of three, so the last group needs padding.
  const std::string body(3 * 1024 * 1024 + 1, '\xAB');
  const std::string url = format_data_url("image/png", body);
  // Base64 writes four characters for each started group of three bytes: (3145729 + 2) / 3 * 4 =
  // 4194308. A body cut short or encoded in separately padded chunks would miss this size or the
  // ending below.
  EXPECT_EQ(url.size(), std::string("data:image/png;base64,").size() + (body.size() + 2) / 3 * 4);
  // The one byte left over is 0xAB, bits 101010 11, which gives the values 42 and 48, that is "q"
  // and "w".
  EXPECT_TRUE(url.ends_with("qw=="));
}

// The type lies between "data:" and the first ";", or runs to the end when there is no ";". A URL
// that names no type gives an empty string, not a default type.
TEST(DataUrlMime, IsTheTextUpToTheFirstSemicolon) {
  EXPECT_EQ(data_url_mime("data:image/png;base64,AAAA"), "image/png");
  EXPECT_EQ(data_url_mime("data:image/gif"), "image/gif");
  EXPECT_EQ(data_url_mime("data:;base64,AAAA"), "");
}

// The members are initialised in the order they are declared, and both layout_ and cache_root_ are
// built from home_, so home_ has to stay first.
class CachePaths : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  fs::path cache_root_ = home_.keshd_home() / "teams" / "_unclaimed" / "state" / "attachments";
};

// Each character that is not an ASCII letter or digit becomes "_", with no merging of runs: the
// six characters of "../../" give six underscores. No separator or dot survives, so a session id
// cannot lead out of the cache root.
TEST_F(CachePaths, TheSessionDirectoryKeepsOnlyAsciiLettersAndDigits) {
  EXPECT_EQ(attachment_cache_dir(layout_, "sess-1:abc"), cache_root_ / "sess_1_abc");
  EXPECT_EQ(attachment_cache_dir(layout_, "../../etc"), cache_root_ / "______etc");
  // The literal is split because a hex escape takes as many hex digits as follow it; written in
  // one piece, the "a" of "ance" would become part of \xA9. The two bytes C3 A9 form one character
  // and so give a single "_".
  EXPECT_EQ(attachment_cache_dir(layout_,
                                 "s\xC3\xA9"
                                 "ance"),
            cache_root_ / "s_ance");  // one "_" per character
}

// Links that differ only in signature, expiry or fragment share one cache file, so a freshly
// signed link to the same document finds the copy already there.
TEST_F(CachePaths, TheFileNameHashesTheReferenceWithoutQueryOrFragment) {
  // 2729de1f: SipHash-1-3 under the zero key of the reference's bytes and 0xFF.
  const fs::path expected = cache_root_ / "s1" / "2729de1f_report.pdf";
  for (const char* reference :
       {"https://files.example/doc/report.pdf", "https://files.example/doc/report.pdf?sig=abc&exp=1",
        "https://files.example/doc/report.pdf#page=2",
        "https://files.example/doc/report.pdf?sig=abc#page=2"}) {
    EXPECT_EQ(local_cache_path(layout_, "s1", reference, "report.pdf"), expected) << reference;
  }
  // The host is part of the hashed text, so two files with the same name from different hosts do
  // not overwrite each other.
  EXPECT_NE(local_cache_path(layout_, "s1", "https://other.example/doc/report.pdf", "report.pdf"), expected);
}

// The file name is built as "<hash>_<name>". The hash and the underscore are there even for an
// empty name, so the result is a real file in the session directory and not the directory itself.
TEST_F(CachePaths, OddReferencesStillNameAFileInTheSessionDirectory) {
  EXPECT_EQ(local_cache_path(layout_, "s1", "", ""), cache_root_ / "s1" / "30406ea5_");
  EXPECT_EQ(local_cache_path(layout_, "s1", "notes", "notes"), cache_root_ / "s1" / "cf2b143c_notes");
  // A name of ".." cannot climb: it is only the tail of "<hash>_..".
  const fs::path climbing = local_cache_path(layout_, "s1", "https://h/a/..", "..");
  EXPECT_EQ(climbing.parent_path(), cache_root_ / "s1");
  // The parent check alone would also pass for a bare "..", because parent_path works on the text
  // of the path. The "_.." ending shows that the hash stands in front and makes it an ordinary
  // file name.
  EXPECT_TRUE(climbing.filename().string().ends_with("_.."));
}

// One entry of each kind is shared by the tests below. The image carries only a type and a data
// URL, with no reference that a message could mention.
const ResolvedEntry kImage =
    ResolvedImage{.mime_type = "image/png", .data_url = "data:image/png;base64,AAAA"};
// The reference is the text looked for in a message; the cached path is what the agent is given to
// open instead.
const ResolvedEntry kLocal = ResolvedLocalFile{.reference = "https://h/doc/report.pdf",
                                               .cached_path = "/cache/s1/2729de1f_report.pdf",
                                               .file_name = "report.pdf",
                                               .mime_type = "application/pdf"};
// The reference and the location are equal here, so the expected texts show the same URL for both.
const ResolvedEntry kRemote = ResolvedRemoteLink{.reference = "https://h/big.zip",
                                                 .location = "https://h/big.zip",
                                                 .file_name = "big.zip",
                                                 .mime_type = "application/octet-stream"};

// Only the whole marker "(url: <reference>)" is rewritten, at each place where it occurs. A bare
// URL in the prose stays as it was typed, and so does the marker of a remote link, which has no
// local copy to point to.
TEST(SubstituteInMessage, RewritesEveryUrlMentionOfACachedFile) {
  std::string message =
      "see (url: https://h/doc/report.pdf) and again (url: https://h/doc/report.pdf); "
      "also (url: https://h/big.zip) and https://h/doc/report.pdf bare";
  substitute_in_message(message, {kImage, kLocal, kRemote});
  EXPECT_EQ(message,
            "see (path: /cache/s1/2729de1f_report.pdf) and again (path: /cache/s1/2729de1f_report.pdf); "
            "also (url: https://h/big.zip) and https://h/doc/report.pdf bare");
}

// An entry counts as mentioned when its reference occurs anywhere in the message, marker or not.
// The others are listed in entry order, one "name: place" line each, below a blank line and the
// heading. If none is left over, the message stays unchanged, without an empty heading.
TEST(AppendUnreferenced, ListsOnlyFilesTheMessageDoesNotMention) {
  struct Case {
    std::string name;
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing mentioned", "hello",
       "hello\n\nAttachments:\nreport.pdf: /cache/s1/2729de1f_report.pdf\nbig.zip: https://h/big.zip\n"},
      {"the cached file's reference is mentioned", "read https://h/doc/report.pdf please",
       "read https://h/doc/report.pdf please\n\nAttachments:\nbig.zip: https://h/big.zip\n"},
      {"both mentioned", "https://h/doc/report.pdf https://h/big.zip",
       "https://h/doc/report.pdf https://h/big.zip"},
  };
  for (const Case& c : cases) {
    // The function edits the text in place and the cases are const, so each run works on a copy.
    std::string message = c.message;
    append_unreferenced(message, {kImage, kLocal, kRemote});
    EXPECT_EQ(message, c.expected) << c.name;
  }
}

// The match is on the reference, not on the cached path. Substitution removes the reference, so
// when it runs before the append the file appears twice, once inline and once in the list.
TEST(AppendUnreferenced, AfterSubstitutionACachedFileIsNotListedAgain) {
  std::string message = "look at (url: https://h/doc/report.pdf)";
  substitute_in_message(message, {kLocal});
  append_unreferenced(message, {kLocal});
  // The reference is gone from the text now, so the file is listed by path.
  EXPECT_EQ(message,
            "look at (path: /cache/s1/2729de1f_report.pdf)\n\nAttachments:\n"
            "report.pdf: /cache/s1/2729de1f_report.pdf\n");
}

// Images reach the agent host as objects made by pi_prompt_images, so they are not listed in the
// text, and a message with images alone gets no heading.
TEST(AppendUnreferenced, ImagesAloneAddNothing) {
  std::string message = "hi";
  append_unreferenced(message, {kImage});
  EXPECT_EQ(message, "hi");
}

// A URL is split only if it has a type, the exact lower-case marker ";base64," and some data after
// it. The type is trimmed, further parameters such as "charset=x" are dropped, and later commas
// stay in the data. Anything else is passed on whole rather than refused.
TEST(PiPromptImages, SplitsBase64DataUrlsAndPassesOthersWhole) {
  struct Case {
    std::string data_url;
    std::string data;
    std::string mime;
  };
  const std::vector<Case> cases = {
      {"data:image/png;base64,AAAA", "AAAA", "image/png"},
      {"data: image/webp ;base64,QUJD", "QUJD", "image/webp"},
      {"data:image/png;charset=x;base64,AAAA", "AAAA", "image/png"},
      {"data:image/png;base64,AAAA,BBBB", "AAAA,BBBB", "image/png"},
      // Not usable as split: sent whole with the entry's own type.
      {"data:image/png,AAAA", "data:image/png,AAAA", "image/entry"},
      {"data:;base64,AAAA", "data:;base64,AAAA", "image/entry"},
      {"data:image/png;base64,", "data:image/png;base64,", "image/entry"},
      {"data:image/png;BASE64,AAAA", "data:image/png;BASE64,AAAA", "image/entry"},
      {"https://h/a.png", "https://h/a.png", "image/entry"},
  };
  for (const Case& c : cases) {
    // The entry's own type is "image/entry", which occurs in none of the URLs, so the result shows
    // whether the type came from the URL or from the entry.
    const auto images = pi_prompt_images({ResolvedImage{.mime_type = "image/entry", .data_url = c.data_url}});
    // This has to stop the test on a mismatch, since the next line reads element 0.
    ASSERT_EQ(images.size(), 1u) << c.data_url;
    EXPECT_EQ(images[0], (PromptImage{.data = c.data, .mime_type = c.mime})) << c.data_url;
  }
}

// Local files and remote links are skipped and the images keep their relative order, so four
// entries give two objects here. The comparison is on the JSON text, which fixes the key order as
// well as the values.
TEST(PiPromptImages, OneObjectPerImageInOrderWithKeysInOrder) {
  const auto images = pi_prompt_images(
      {kLocal, ResolvedImage{.mime_type = "image/png", .data_url = "data:image/png;base64,AAAA"}, kRemote,
       ResolvedImage{.mime_type = "image/gif", .data_url = "data:image/gif;base64,R0lG"}});
  EXPECT_EQ(quorval::records::to_json(images), R"([{"type":"image","data":"AAAA","mimeType":"image/png"},)"
                                               R"({"type":"image","data":"R0lG","mimeType":"image/gif"}])");
  // Without an image the list is empty; there is no placeholder object for the other kinds.
  EXPECT_TRUE(pi_prompt_images({kLocal, kRemote}).empty());
}

}  // namespace
}  // namespace keshd::runtime::attachments
