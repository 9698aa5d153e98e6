/*
 * Pins down the answers of the media type functions with tables of cases, run under SCOPED_TRACE
 * so that a failure names its row. The zip scan is fed in two ways: archives put together byte by
 * byte by local_entry and zip_of, whose header fields can be made to lie, and archives written by
 * the zip program through the RealZip fixture. The boundary cases are computed from the 30-byte
 * header and the 64 KiB window. The RealZip tests need a zip program that can be started by name.
 */
#include "quorval/gateway/wecom/media_type.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/testing/files.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::gateway::wecom {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Spelled out again and not taken from the code under test, so that a slip in its constants shows
// up as a failure here.
constexpr std::string_view kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kPptx =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";
constexpr std::string_view kOctet = "application/octet-stream";

// The s suffix keeps the zero bytes. Built from a plain literal, the string would end before the
// first of them, after 8 bytes.
const std::string kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
const std::string kPdf = "%PDF-1.7\n";
// A full JPEG signature, yet one byte under the minimum length that detect_mime_from_magic asks
// for, so it must give no answer.
const std::string kJpegMagic = "\xFF\xD8\xFF";

std::optional<std::string> none() {
  return std::nullopt;
}
// std::string takes a string_view only by explicit conversion, so a constant such as kDocx could
// not fill an optional<std::string> column of a case table by itself.
std::optional<std::string> some(std::string_view text) {
  return std::string(text);
}

// ---- zip fixtures written byte by byte -----------------------------------

void put16(std::string& out, std::uint32_t value) {
  // Low byte first, the order in which zip stores its numbers: 0x0008 becomes 08 00. Bits above
  // the lowest 16 are dropped.
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  // The low half goes first too, so 0x7FFFFFFF is written as FF FF FF 7F.
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// One archive member. Cases name only the fields they are about and leave the rest at their
// defaults. When data_descriptor is set, compressed_size has no effect, because the header then
// gets zeros.
struct Entry {
  std::string name;
  std::string data = {};
  std::string extra = {};
  // Written as a streaming zipper does: sizes zero in the local header, a
  // data descriptor after the data.
  bool data_descriptor = false;
  // Written into the header in place of data.size().
  std::optional<std::uint32_t> compressed_size = {};
};

// One local file header with its name, extra field and (stored) data. The
// uncompressed size field differs from the compressed one, so a reader that
// takes the wrong field goes astray.
std::string local_entry(const Entry& e) {
  // The fixed fields must add up to the 30 bytes the scan expects: 4 for the signature, then 2 + 2
  // + 2 + 4 + 4 + 4 + 4 + 2 + 2 = 26. That puts the compressed size at offset 18 and the two
  // lengths at 26 and 28. Adding or dropping a field shifts all that follow.
  std::string out = "PK\x03\x04";
  put16(out, 20);                              // version needed
  put16(out, e.data_descriptor ? 0x0008 : 0);  // flags
  put16(out, 0);                               // method: stored
  put32(out, 0);                               // time and date
  put32(out, 0);                               // crc-32
  const auto size = static_cast<std::uint32_t>(e.data.size());
  // A false size goes into this field alone. The data appended below keeps its real length, so the
  // header and the bytes can disagree.
  put32(out, e.data_descriptor ? 0 : e.compressed_size.value_or(size));
  put32(out, e.data_descriptor ? 0 : size + 7);  // uncompressed size
  put16(out, static_cast<std::uint32_t>(e.name.size()));
  put16(out, static_cast<std::uint32_t>(e.extra.size()));
  out += e.name;
  out += e.extra;
  out += e.data;
  // The true sizes stand only here, behind the data, where a reader that goes forward by the
  // header's sizes does not learn them. After an entry with no data, this signature lies just
  // where the next header would be due.
  if (e.data_descriptor) {
    out += "PK\x07\x08";
    put32(out, 0);
    put32(out, size);
    put32(out, size);
  }
  return out;
}

// No central directory entries are written, which is enough for a scan that reads local headers
// only. Without entries the result is the 22-byte end record alone, an empty archive.
std::string zip_of(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries)
    out += local_entry(e);
  // An end-of-central-directory record, so the buffer ends as archives do.
  out += "PK\x05\x06"s + std::string(18, '\0');
  return out;
}

// These repeat the limits that are local to detect_ooxml_from_zip and cannot be reached from here.
// If the limits change there, these must follow, or the boundary cases test the wrong offsets.
constexpr std::size_t kHeader = 30;
constexpr std::size_t kWindow = 65'536;

// "[Content_Types].xml" followed by "word/document.xml" whose header starts
// at `word_offset`, and a last entry that makes the archive longer than the
// window.
std::string content_types_then_word_at(std::size_t word_offset) {
  // The first entry takes 30 bytes of header and 19 of name, so word_offset - 49 bytes of data put
  // the next header at word_offset; for 1,000 that is 951 bytes. An offset below 49 would wrap the
  // unsigned subtraction.
  const std::string first = "[Content_Types].xml";
  return zip_of({{.name = first, .data = std::string(word_offset - kHeader - first.size(), 'x')},
                 {.name = "word/document.xml", .data = "<w/>"},
                 {.name = "media/tail.bin", .data = std::string(kWindow, 't')}});
}

// `count` entries that decide nothing, then `last`.
std::string after_fillers(int count, const Entry& last) {
  // The fillers lie under "media/", which is none of the deciding folders, so they use up headers
  // without changing the answer. With a count of 19, `last` is the 20th header.
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back({.name = "media/" + std::to_string(i) + ".bin", .data = "d"});
  entries.push_back(last);
  return zip_of(entries);
}

// ---- resolve_mime -------------------------------------------------------

TEST(ResolveMime, EveryExtensionOfTheTableWinsOverTheBytes) {
  // A copy of the extension table kept by hand: a row added to kMimeByExtension is not covered
  // until it is added here as well.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"md", "text/markdown"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", kDocx},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", kXlsx},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", kPptx},
      {"csv", "text/csv"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
      {"json", "application/json"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"zip", "application/zip"},
  };
  for (const auto& [extension, mime] : rows) {
    SCOPED_TRACE(extension);
    // PDF bytes, so that only the name can give any other answer.
    const std::string name = "file." + std::string(extension);
    EXPECT_EQ(resolve_mime(kPdf, name), mime);
    std::string upper(extension);
    // This arithmetic is right for the letters a to z only. It holds because no extension in the
    // rows has a digit, which would be turned into some other character.
    for (char& c : upper)
      c = static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(resolve_mime(kPdf, "FILE." + upper), mime);
  }
}

// Follows the order of the three sources. Rows whose name has a known extension carry bytes of
// another type or of none, so the answer shows which source was used.
TEST(ResolveMime, NameThenMagicThenOctetStream) {
  struct Case {
    const char* name;
    std::string bytes;
    // An absent name and an empty one are separate inputs: the first skips the table lookup, the
    // second looks up an empty extension and finds nothing. Both must go on to the bytes.
    std::optional<std::string_view> file_name;
    std::string_view expected;
  };
  // The zip rows run the whole chain: an unknown name leads to the signature, and that to the
  // entry names, so "upload" gives a document type. Named "x.zip", the same bytes give
  // application/zip, as the lookup by name answers before the archive is opened. The RIFF row of
  // 11 bytes has all but the last letter of "WEBP".
  const Case cases[] = {
      {"upper-case extension", "anything", "Photo.JPG", "image/jpeg"},
      {"no dot: the whole name is the extension, unknown", kPng, "report", "image/png"},
      {"no dot: the whole name is a known extension", kPng, "pdf", "application/pdf"},
      {"Makefile is the unknown extension 'makefile'", kPdf, "Makefile", "application/pdf"},
      {"dot file's extension is its name", kPng, ".bashrc", "image/png"},
      {"dot file named like a known extension", kPng, ".json", "application/json"},
      {"trailing dot: empty extension", kPng, "notes.", "image/png"},
      {"only the last extension counts", kPdf, "archive.tar.gz", "application/pdf"},
      {"last extension upper-case and unknown", kPdf, "a.tar.GZ", "application/pdf"},
      {"last extension known", kPng, "page.tar.html", "text/html"},
      {"mixed-case extension", kPng, "DATA.Json", "application/json"},
      {"the name wins over the bytes", kPng, "notes.txt", "text/plain"},
      {"empty name", kPng, "", "image/png"},
      {"no name", kPng, std::nullopt, "image/png"},
      {"no name, unknown bytes", "plain words", std::nullopt, kOctet},
      {"no name, empty bytes", "", std::nullopt, kOctet},
      {"three bytes of JPEG magic are too short", kJpegMagic, "photo.bin", kOctet},
      {"three bytes of JPEG magic, no name", kJpegMagic, std::nullopt, kOctet},
      {"RIFF of 11 bytes is never WebP", "RIFF\x04\0\0\0WEB"s, "x", kOctet},
      {"RIFF WAVE is no image", "RIFF\x24\0\0\0WAVEfmt "s, "x", kOctet},
      {"zip bytes without Office entries", zip_of({{.name = "a.txt", .data = "a"}}), "x", "application/zip"},
      {"zip bytes of a document, unknown name", zip_of({{.name = "word/document.xml"}}), "upload", kDocx},
      {"zip bytes of a document named .zip", zip_of({{.name = "word/document.xml"}}), "x.zip",
       "application/zip"},
      // Non-ASCII letters never lower-case to a key: U+0130's full lower case
      // keeps a combining dot (simple case mapping would wrongly give "gif").
      {"capital I with dot above", kPng, "x.G\u0130F", "image/png"},
      {"full-width letters", kPng, "x.\uFF30\uFF24\uFF26", "image/png"},
      {"name not valid UTF-8", kPng, "x.pdf\xFF", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_mime(c.bytes, c.file_name), c.expected);
  }
}

// ---- detect_mime_from_magic ---------------------------------------------

TEST(DetectMimeFromMagic, EachSignatureAndItsMinimumLength) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  // Lengths at the minimum and one below it stand together, such as PNG with 4 and 3 bytes or WebP
  // with 12 and 11. The RIFF rows need the s suffix, or they would end at the first zero byte,
  // after 5 bytes. The zip of 29 bytes is one short of a header: too little for the Office scan,
  // but enough to be called a zip.
  const Case cases[] = {
      {"empty", "", none()},
      {"JPEG, 4 bytes", "\xFF\xD8\xFF\xE0", some("image/jpeg")},
      {"JPEG, 3 bytes", kJpegMagic, none()},
      {"PNG", kPng, some("image/png")},
      {"PNG, 4 bytes", "\x89PNG", some("image/png")},
      {"PNG, 3 bytes", "\x89PN", none()},
      {"GIF87a", "GIF87a\x01\0", some("image/gif")},
      {"GIF89a", "GIF89a\x01\0", some("image/gif")},
      {"GIF8 alone", "GIF8", some("image/gif")},
      {"GIF without the 8", "GIF7a", none()},
      {"WebP, 12 bytes", "RIFF\x10\0\0\0WEBP"s, some("image/webp")},
      {"WebP, longer", "RIFF\x10\0\0\0WEBPVP8 "s, some("image/webp")},
      {"RIFF, 11 bytes", "RIFF\x10\0\0\0WEB"s, none()},
      {"RIFF WAVE", "RIFF\x10\0\0\0WAVEfmt "s, none()},
      {"WEBP at offset 8 without RIFF", "RIFX\x10\0\0\0WEBP"s, none()},
      {"BMP, 4 bytes", "BM\x36\x00"s, some("image/bmp")},
      {"BMP, 2 bytes", "BM", none()},
      {"PDF", kPdf, some("application/pdf")},
      {"PDF, 4 bytes", "%PDF", some("application/pdf")},
      {"local file header alone", "PK\x03\x04", some("application/zip")},
      {"empty archive", "PK\x05\x06"s + std::string(18, '\0'), some("application/zip")},
      {"spanned archive marker", "PK\x07\x08", some("application/zip")},
      {"zip of 29 bytes", "PK\x03\x04"s + std::string(25, '\0'), some("application/zip")},
      {"other PK bytes", "PK\x01\x02", none()},
      {"zip of a spreadsheet", zip_of({{.name = "xl/workbook.xml"}}), some(kXlsx)},
      {"zip of a presentation", zip_of({{.name = "ppt/presentation.xml"}}), some(kPptx)},
      {"compound file", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(8, '\0'),
       some("application/x-cfb")},
      {"compound file, 8 bytes", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", some("application/x-cfb")},
      {"compound file, 7 bytes", "\xD0\xCF\x11\xE0\xA1\xB1\x1A", none()},
      {"compound file, last byte wrong", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE0", none()},
      {"text", "hello world", none()},
      {"four zero bytes", std::string(4, '\0'), none()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole optional is compared, so "no answer" is told apart from an answer with the wrong
    // text.
    EXPECT_EQ(detect_mime_from_magic(c.bytes), c.expected);
  }
}

// A short view of a longer buffer: what lies beyond the view must never be
// read, so the bytes there would give a different answer.
TEST(DetectMimeFromMagic, ReadsNothingBeyondTheBuffer) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0";
  // Cut to 3, 11 and 7 bytes, the three views are each one byte short of an answer, and the
  // missing byte does lie in memory right behind the cut. A read past the view would therefore
  // find a match.
  EXPECT_EQ(detect_mime_from_magic(std::string_view(jpeg).substr(0, 3)), none());
  const std::string webp = "RIFF\x10\0\0\0WEBP"s;
  EXPECT_EQ(detect_mime_from_magic(std::string_view(webp).substr(0, 11)), none());
  const std::string cfb = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  EXPECT_EQ(detect_mime_from_magic(std::string_view(cfb).substr(0, 7)), none());
}

// ---- detect_ooxml_from_zip, archives built byte by byte ----------------

TEST(DetectOoxmlFromZip, EntryNamesDecide) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  // The near misses check both ends of the folder rule: "xlsx/" and "wordy/" go on with a
  // character other than a slash, and "docs/word/" does not start with the folder. The rows with
  // two entries check precedence: among folders the first entry decides, while content types give
  // way to a folder that comes after them.
  const Case cases[] = {
      {"word entry", zip_of({{.name = "word/document.xml", .data = "<w/>"}}), some(kDocx)},
      {"xl entry", zip_of({{.name = "xl/workbook.xml", .data = "<x/>"}}), some(kXlsx)},
      {"ppt entry", zip_of({{.name = "ppt/presentation.xml", .data = "<p/>"}}), some(kPptx)},
      {"bare folder word", zip_of({{.name = "word"}}), some(kDocx)},
      {"bare folder xl", zip_of({{.name = "xl"}}), some(kXlsx)},
      {"bare folder ppt", zip_of({{.name = "ppt"}}), some(kPptx)},
      {"folder entry word/", zip_of({{.name = "word/"}}), some(kDocx)},
      {"upper-case XL/", zip_of({{.name = "XL/workbook.xml"}}), some(kXlsx)},
      {"mixed-case Word/", zip_of({{.name = "Word/document.xml"}}), some(kDocx)},
      {"upper-case PPT", zip_of({{.name = "PPT"}}), some(kPptx)},
      {"xlsx/ is not xl/", zip_of({{.name = "xlsx/a.xml"}}), none()},
      {"wordy/ is not word/", zip_of({{.name = "wordy/a.xml"}}), none()},
      {"pptx is not ppt", zip_of({{.name = "pptx"}}), none()},
      {"xl.xml is not xl/", zip_of({{.name = "xl.xml"}}), none()},
      {"a nested word/ is not word/", zip_of({{.name = "docs/word/document.xml"}}), none()},
      {"content types only", zip_of({{.name = "[Content_Types].xml", .data = "<Types/>"}}), some(kXlsx)},
      {"content types in upper case", zip_of({{.name = "[CONTENT_TYPES].XML"}}), some(kXlsx)},
      {"content types after other entries",
       zip_of({{.name = "_rels/.rels", .data = "r"}, {.name = "[content_types].xml"}}), some(kXlsx)},
      {"content types then word",
       zip_of({{.name = "[Content_Types].xml", .data = "<Types/>"}, {.name = "word/document.xml"}}),
       some(kDocx)},
      {"content types then ppt",
       zip_of({{.name = "[Content_Types].xml", .data = "<Types/>"}, {.name = "ppt/slides/slide1.xml"}}),
       some(kPptx)},
      {"the first deciding entry wins", zip_of({{.name = "ppt/a.xml"}, {.name = "word/b.xml"}}), some(kPptx)},
      {"content types with a suffix", zip_of({{.name = "[content_types].xml.bak"}}), none()},
      {"no Office entry", zip_of({{.name = "a.txt", .data = "a"}, {.name = "b/c.txt", .data = "c"}}), none()},
      {"an entry with an empty name", zip_of({{.name = ""}, {.name = "xl/a.xml"}}), some(kXlsx)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_ooxml_from_zip(c.bytes), c.expected);
  }
}

TEST(DetectOoxmlFromZip, WalksHeadersByTheirOwnSizes) {
  // A fake header for "word/" hidden in a skipped field: reached only by a
  // reader that mis-counts the entry before it.
  const std::string hidden_word = local_entry({.name = "word/document.xml"});
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  // hidden_word is 30 + 17 = 47 bytes, so the wrapping row has a 48-byte name and a compressed
  // size of 2^32 + 1 - 48 = 4,294,967,249. From offset 0 the next header is due at 30 + 48 +
  // 4,294,967,249 = 2^32 + 31. Cut to 32 bits that is 31, just past the real header and the "x",
  // where the fake header begins.
  const Case cases[] = {
      {"extra field is skipped", zip_of({{.name = "a.txt", .extra = hidden_word}, {.name = "ppt/a.xml"}}),
       some(kPptx)},
      {"compressed data is skipped", zip_of({{.name = "a.txt", .data = hidden_word}, {.name = "ppt/a.xml"}}),
       some(kPptx)},
      {"a compressed size that would wrap a 32-bit offset",
       // In 32 bits the next offset wraps to 31, onto the fake header inside
       // this entry's name; the true offset lies far beyond the buffer.
       zip_of({{.name = "x" + hidden_word,
                .compressed_size =
                    static_cast<std::uint32_t>((std::uint64_t{1} << 32) + 1 - (1 + hidden_word.size()))}}),
       none()},
      {"sizes beyond the buffer end the scan",
       zip_of({{.name = "[Content_Types].xml", .compressed_size = 0x7FFFFFFF}, {.name = "word/a.xml"}}),
       some(kXlsx)},
      // The entry's data is not a header, so the scan ends there and the
      // later "word/" entry is never seen.
      {"data descriptor after content types",
       zip_of({{.name = "[Content_Types].xml", .data = "<Types/>", .data_descriptor = true},
               {.name = "word/document.xml"}}),
       some(kXlsx)},
      {"data descriptor after a plain entry",
       zip_of({{.name = "a.txt", .data = "text", .data_descriptor = true}, {.name = "word/document.xml"}}),
       none()},
      {"data descriptor of an empty entry lands on the descriptor",
       zip_of({{.name = "a.txt", .data_descriptor = true}, {.name = "xl/workbook.xml"}}), none()},
      {"data descriptor on the deciding entry itself",
       zip_of({{.name = "xl/workbook.xml", .data = "<x/>", .data_descriptor = true}}), some(kXlsx)},
      {"empty archive", zip_of({}), none()},
      {"not starting with a local header", "XX" + zip_of({{.name = "word/a.xml"}}), none()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the hidden headers a wrong step shows as a document answer, since "word/" stands only in
    // the skipped bytes; the right walk ends at "ppt/" or finds nothing.
    EXPECT_EQ(detect_ooxml_from_zip(c.bytes), c.expected);
  }
}

TEST(DetectOoxmlFromZip, NamesThatAreNotUtf8AreSkipped) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  // The names under the three folders would decide if their raw bytes were matched without the
  // UTF-8 check. The last row has the same word as the first, with its accented letters encoded as
  // two bytes each, and is accepted. The row before it shows that a bad name is skipped by its
  // sizes and does not end the scan.
  const Case cases[] = {
      {"Latin-1 name under word/", zip_of({{.name = "word/r\xE9sum\xE9.xml"}}), none()},
      {"cut-off sequence under xl/", zip_of({{.name = "xl/\xC3"}}), none()},
      {"overlong encoding under ppt/", zip_of({{.name = "ppt/\xC0\xAF"}}), none()},
      {"Latin-1 content types with a bad byte", zip_of({{.name = "[content_types].xml\xFF"}}), none()},
      {"the scan goes on after a skipped name",
       zip_of({{.name = "word/\xFF.xml", .data = "d"}, {.name = "xl/workbook.xml"}}), some(kXlsx)},
      {"a UTF-8 name under word/", zip_of({{.name = "word/r\u00E9sum\u00E9.xml"}}), some(kDocx)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_ooxml_from_zip(c.bytes), c.expected);
  }
}

TEST(DetectOoxmlFromZip, ExaminesAtMostTwentyHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  // With 19 fillers the deciding entry is examined while the loop's counter is 19, its last value;
  // with 20 the loop has ended before it. Content types as the 21st header give nothing at all,
  // because the flag was never set.
  const Case cases[] = {
      {"word as the 20th header", after_fillers(19, {.name = "word/document.xml"}), some(kDocx)},
      {"word as the 21st header", after_fillers(20, {.name = "word/document.xml"}), none()},
      {"content types as the 20th header", after_fillers(19, {.name = "[Content_Types].xml"}), some(kXlsx)},
      {"content types as the 21st header", after_fillers(20, {.name = "[Content_Types].xml"}), none()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_ooxml_from_zip(c.bytes), c.expected);
  }
}

// Uses content types as a marker: a document answer means the "word/" name was read, and a
// spreadsheet answer means the scan ended before it and fell back on the first entry.
TEST(DetectOoxmlFromZip, LooksOnlyAtTheFirst64KiB) {
  const std::string_view word_name = "word/document.xml";
  // Where the "word/" header starts so that its name ends exactly at the
  // window's last byte.
  const std::size_t last_fit = kWindow - kHeader - word_name.size();
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  // last_fit is 65,536 - 30 - 17 = 65,489, so the name fills bytes 65,519 to 65,535. One byte
  // further on, the check of the name's end stops the scan. A header at kWindow - kHeader still
  // passes the loop's test, as it ends exactly at the window; one more byte and the loop itself
  // ends.
  const Case cases[] = {
      {"word well inside the window", content_types_then_word_at(1'000), some(kDocx)},
      {"word's name ends on the last byte of the window", content_types_then_word_at(last_fit), some(kDocx)},
      {"word's name ends one byte beyond", content_types_then_word_at(last_fit + 1), some(kXlsx)},
      {"word's header fits, its name does not", content_types_then_word_at(kWindow - kHeader), some(kXlsx)},
      {"word's header crosses the window", content_types_then_word_at(kWindow - kHeader + 1), some(kXlsx)},
      {"word's header starts beyond the window", content_types_then_word_at(kWindow + 100), some(kXlsx)},
      {"without content types nothing is found",
       zip_of({{.name = "a.bin", .data = std::string(kWindow, 'x')}, {.name = "word/a.xml"}}), none()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the cases themselves: a buffer no longer than the window would not be cut, and the
    // row would prove nothing about the limit.
    ASSERT_GT(c.bytes.size(), kWindow);
    EXPECT_EQ(detect_ooxml_from_zip(c.bytes), c.expected);
  }
}

TEST(DetectOoxmlFromZip, LooksOnlyAtTheBuffer) {
  // Each buffer is a view of a complete archive cut short: the bytes behind
  // the cut hold the deciding entry, and must not be read.
  const std::string word = zip_of({{.name = "word/document.xml"}});
  const std::string two = zip_of({{.name = "[Content_Types].xml"}, {.name = "word/document.xml"}});
  // The first entry has no extra field and no data, so the second header starts right behind the
  // first name, at 30 + 19 = 49.
  const std::size_t second = kHeader + std::string_view("[Content_Types].xml").size();
  struct Case {
    const char* name;
    std::string_view bytes;
    std::optional<std::string> expected;
  };
  // Taking substr of a view only moves its end and leaves the rest of the archive in memory behind
  // it. On the std::string itself it would copy, and there would be nothing beyond the cut to
  // find.
  const std::string_view w = word;
  const std::string_view t = two;
  // 17 is the length of "word/document.xml". With 16 of its bytes present the visible part already
  // lies under "word/", so only the check of the declared length keeps it from deciding. In the
  // rows cut from the longer archive, the content types before the cut still give the spreadsheet
  // answer.
  const Case cases[] = {
      {"29 bytes", w.substr(0, 29), none()},
      {"a header without its name", w.substr(0, 30), none()},
      {"a name cut short", w.substr(0, 30 + 16), none()},
      {"the whole name", w.substr(0, 30 + 17), some(kDocx)},
      {"second name cut short", t.substr(0, second + 30 + 16), some(kXlsx)},
      {"second header cut short", t.substr(0, second + 29), some(kXlsx)},
      {"second entry whole", t.substr(0, second + 30 + 17), some(kDocx)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_ooxml_from_zip(c.bytes), c.expected);
  }
  // Every buffer shorter than one header, each its own allocation so that a
  // sanitizer build sees any read past its end.
  for (std::size_t n = 0; n < kHeader; ++n) {
    SCOPED_TRACE(n);
    const std::string shorter(word.substr(0, n));
    EXPECT_EQ(detect_ooxml_from_zip(shorter), none());
    // From 4 bytes on the signature is complete, so the buffer counts as a zip although no header
    // can be read from it. Below that, detect_mime_from_magic gives no answer.
    if (n >= 4) {
      EXPECT_EQ(detect_mime_from_magic(shorter), some("application/zip"));
    }
  }
}

// ---- detect_ooxml_from_zip, archives made by the zip program -----------

class RealZip : public ::testing::Test {
 protected:
  // Writes each file (path relative to the tree) and zips them in the order
  // given. `streamed` writes the archive to a pipe, as zip does when it
  // cannot seek back: then every entry carries a data descriptor.
  // `only`, when given, is the one path named to zip instead of the files.
  std::string zip(const std::vector<std::pair<std::string, std::string>>& files, bool streamed = false,
                  std::vector<std::string> options = {}, std::optional<std::string> only = {}) {
    // Raising the counter gives each call a folder of its own. Files left by an earlier call in
    // the same test would otherwise be packed too when zip is told to take the whole folder.
    const fs::path tree = home_.home() / ("tree" + std::to_string(++trees_));
    std::vector<std::string> argv = {"zip", "-q", "-nw"};  // -nw: "[...]" is a name, not a pattern
    argv.insert(argv.end(), options.begin(), options.end());
    // The counter was raised above, so tree and archive share a number. The archive lies beside
    // the tree and not in it, which keeps it out of its own contents when "." is zipped.
    const fs::path archive = home_.home() / ("archive" + std::to_string(trees_) + ".zip");
    argv.push_back(streamed ? "-" : archive.string());
    for (const auto& [path, content] : files) {
      // This also makes the tree itself: a path without a folder, such as "[Content_Types].xml",
      // has the tree as its parent.
      fs::create_directories((tree / path).parent_path());
      testing::write_text(tree / path, content);
      if (!only) argv.push_back(path);
    }
    if (only) argv.push_back(*only);
    // zip runs inside the tree so that the entry names are the relative paths as given. With a
    // longer prefix "word/" would no longer stand at the start of a name, and the scan would not
    // recognise it.
    const auto result = testing::run(argv, {.cwd = tree});
    // ASSERT_EQ returns without a value and so cannot be used in a function that returns a string.
    // After a failure here the test goes on with whatever bytes it got.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    if (streamed) return result.out;
    // Binary mode and the stream-buffer iterator take the bytes as they are; formatted reading
    // would drop those that look like white space.
    std::ifstream in(archive, std::ios::binary);
    EXPECT_TRUE(in) << archive;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // GoogleTest makes a new fixture object for each TEST_F, so every test has its own home and the
  // tree numbers start again at 1.
  testing::TempHome home_;
  int trees_ = 0;
};

// The parts that the Office trees have in common. None of the three lies under "xl/", "word/" or
// "ppt/", so they leave the decision to the folder that tells the trees apart.
const std::pair<std::string, std::string> kContentTypes = {
    "[Content_Types].xml", "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/\"/>"};
const std::pair<std::string, std::string> kRels = {"_rels/.rels", "<Relationships/>"};
const std::pair<std::string, std::string> kCore = {"docProps/core.xml", "<cp:coreProperties/>"};

// Builds the archives first and then runs the same bytes through all three functions, so the scan
// and the two functions that rely on it are seen to agree.
TEST_F(RealZip, OfficeTreesAreRecognised) {
  const std::string docx = zip({kContentTypes,
                                kRels,
                                kCore,
                                {"word/document.xml", "<w:document/>"},
                                {"word/styles.xml", "<w:styles/>"}});
  const std::string xlsx = zip({kContentTypes,
                                kRels,
                                kCore,
                                {"xl/workbook.xml", "<workbook/>"},
                                {"xl/worksheets/sheet1.xml", "<worksheet/>"}});
  const std::string pptx = zip({kContentTypes,
                                kRels,
                                kCore,
                                {"ppt/presentation.xml", "<p:presentation/>"},
                                {"ppt/slides/slide1.xml", "<p:sld/>"}});
  const std::string plain = zip({{"notes/a.txt", "alpha"}, {"notes/b.txt", "beta"}});
  const std::string near_misses = zip({{"xlsx/a.xml", "a"}, {"wordy/b.xml", "b"}, {"docs/ppt/c.xml", "c"}});
  // Entries of uneven sizes, stored uncompressed, with zip's extra fields.
  const std::string stored = zip({kContentTypes,
                                  {"media/image1.bin", std::string(5'000, 'z')},
                                  kRels,
                                  {"ppt/presentation.xml", "<p:presentation/>"}},
                                 false, {"-0"});
  // The whole folder with -r, so the folders themselves are entries too, in
  // the order zip walks them.
  const std::string whole_tree =
      zip({kContentTypes, kRels, kCore, {"word/document.xml", "<w:document/>"}}, false, {"-r"}, ".");

  struct Case {
    const char* name;
    // Refers to the strings built above, which live until the test ends, so the archives are not
    // copied into the table.
    const std::string& bytes;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"word-processing tree", docx, some(kDocx)},     {"spreadsheet tree", xlsx, some(kXlsx)},
      {"presentation tree", pptx, some(kPptx)},        {"plain archive", plain, none()},
      {"near-miss folder names", near_misses, none()}, {"stored entries", stored, some(kPptx)},
      {"whole tree", whole_tree, some(kDocx)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An assertion, because if zip failed or wrote something else the comparisons below would only
    // repeat that failure in a less clear form.
    ASSERT_TRUE(c.bytes.starts_with("PK\x03\x04"));
    EXPECT_EQ(detect_ooxml_from_zip(c.bytes), c.expected);
    // Where the scan finds no Office entry, the signature still gives application/zip.
    // resolve_mime passes that on, because "upload" is not a known extension.
    EXPECT_EQ(detect_mime_from_magic(c.bytes), c.expected.value_or("application/zip"));
    EXPECT_EQ(resolve_mime(c.bytes, "upload"), c.expected.value_or("application/zip"));
  }
}

TEST_F(RealZip, StreamedArchivesStopAtTheFirstDataDescriptor) {
  // zip writing to a pipe cannot go back to fill in sizes, so the scan ends
  // inside the first entry's data.
  const std::string content_types_first =
      zip({kContentTypes, kRels, {"word/document.xml", "<w:document/>"}}, true);
  const std::string word_first = zip({{"word/document.xml", "<w:document/>"}, kContentTypes, kRels}, true);
  const std::string plain_first =
      zip({{"readme.txt", "read me"}, {"word/document.xml", "<w:document/>"}}, true);
  // Byte 6 is the low byte of the flags, after 4 bytes of signature and 2 of version, and bit 3 in
  // it announces a data descriptor. If zip had not set it, the archive would have usable sizes and
  // the expectations below would not apply.
  ASSERT_EQ(content_types_first[6] & 0x08, 0x08) << "expected a data descriptor flag";
  EXPECT_EQ(detect_ooxml_from_zip(content_types_first), some(kXlsx));
  // The name stands in the header even when the sizes do not, so a deciding first entry is still
  // recognised. In the other two archives the scan cannot get past the first entry to reach
  // "word/".
  EXPECT_EQ(detect_ooxml_from_zip(word_first), some(kDocx));
  EXPECT_EQ(detect_ooxml_from_zip(plain_first), none());
  EXPECT_EQ(detect_mime_from_magic(plain_first), some("application/zip"));
}

TEST_F(RealZip, OnlyTheFirst64KiBCount) {
  // An entry larger than the window, stored, between the content types and
  // the document.
  std::string big(70'000, '\0');
  // A fixed starting value makes the filler the same on every run, so a failure can be repeated.
  // The unsigned multiplication wraps modulo 2^32 by definition, and the top byte of each state is
  // what goes into the data.
  std::uint32_t state = 12345;
  for (char& c : big) {
    state = state * 1'103'515'245u + 12'345u;
    c = static_cast<char>(state >> 24);
  }
  // The option -0 stores the data as it is. The 70,000 bytes therefore keep their length and push
  // the document's header past the 65,536-byte window, leaving the content types to decide.
  const std::string beyond =
      zip({kContentTypes, {"media/big.bin", big}, {"word/document.xml", "<w/>"}}, false, {"-0"});
  // 60,000 bytes leave 5,536 of the window for the headers, names and extra fields, so the
  // document entry still lies inside it.
  const std::string within =
      zip({kContentTypes, {"media/small.bin", big.substr(0, 60'000)}, {"word/document.xml", "<w/>"}}, false,
          {"-0"});
  EXPECT_EQ(detect_ooxml_from_zip(beyond), some(kXlsx));
  EXPECT_EQ(detect_ooxml_from_zip(within), some(kDocx));
}

TEST_F(RealZip, TwentyHeadersCount) {
  std::vector<std::pair<std::string, std::string>> nineteen;
  for (int i = 0; i < 19; ++i)
    nineteen.emplace_back("media/" + std::to_string(i) + ".bin", "data");
  // Copied before the workbook is added, so the lists part here: one gets the workbook as its 20th
  // entry, the other gets one more filler and has it as the 21st.
  auto twenty = nineteen;
  twenty.emplace_back("media/19.bin", "data");
  nineteen.emplace_back("xl/workbook.xml", "<workbook/>");
  twenty.emplace_back("xl/workbook.xml", "<workbook/>");
  // The files are named one by one and without -r, so no folder entries add to the count of
  // headers.
  EXPECT_EQ(detect_ooxml_from_zip(zip(nineteen)), some(kXlsx));
  EXPECT_EQ(detect_ooxml_from_zip(zip(twenty)), none());
}

// ---- ext_for_mime -------------------------------------------------------

TEST(ExtForMime, ExactMimeTypesOnly) {
  // The rows without an answer show that the text is not normalised before the lookup: parameters,
  // a trailing space, upper case and the near miss "image/jpg" all fail. application/x-cfb and
  // application/octet-stream are answers of the detection that have no extension.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"image/jpeg", "jpg"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/bmp", "bmp"},
      {"image/webp", "webp"},
      {"image/svg+xml", "svg"},
      {"text/markdown", "md"},
      {"text/plain", "txt"},
      {"text/csv", "csv"},
      {"text/html", "html"},
      {"application/pdf", "pdf"},
      {"application/xml", "xml"},
      {"application/zip", "zip"},
      {"application/json", "json"},
      {"application/msword", "doc"},
      {"application/vnd.ms-excel", "xls"},
      {"application/vnd.ms-powerpoint", "ppt"},
      {kXlsx, "xlsx"},
      {kDocx, "docx"},
      {kPptx, "pptx"},
      {"application/x-cfb", std::nullopt},
      {"application/octet-stream", std::nullopt},
      {"text/plain; charset=utf-8", std::nullopt},
      {"text/plain ", std::nullopt},
      {"IMAGE/PNG", std::nullopt},
      {"image/jpg", std::nullopt},
      {"jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [mime, expected] : cases) {
    SCOPED_TRACE(mime);
    EXPECT_EQ(ext_for_mime(mime), expected);
  }
}

// Every type resolve_mime or detect_mime_from_magic answers, except the
// compound file and the octet stream, has its way back to an extension.
TEST(ExtForMime, EveryResolvedTypeButTheOpaqueOnesHasAnExtension) {
  for (const std::string_view extension :
       {"md",  "jpg",  "jpeg", "png",  "gif", "bmp", "webp", "svg",  "pdf", "doc",  "docx",
        "xls", "xlsx", "ppt",  "pptx", "csv", "txt", "xml",  "json", "htm", "html", "zip"}) {
    SCOPED_TRACE(extension);
    // Empty bytes leave the name as the only source, so a missing table row would show up as
    // application/octet-stream, which has no way back.
    const auto mime = resolve_mime("", "f." + std::string(extension));
    const auto back = ext_for_mime(mime);
    // Has to stop the test, because the next line dereferences the optional.
    ASSERT_TRUE(back.has_value());
    // The types are compared and not the extensions, since two of them come back changed: jpeg
    // gives image/jpeg, which gives jpg, and htm comes back as html.
    EXPECT_EQ(resolve_mime("", "f." + *back), mime);
  }
}

// ---- name_with_extension ------------------------------------------------

TEST(NameWithExtension, AddsTheExtensionOnlyWhenTheNameHasNone) {
  struct Case {
    std::string_view name;
    std::string_view mime;
    std::string_view expected;
  };
  // An extension is judged by its form and not looked up: "draft.v2" and "photo.JPG" stay as they
  // are, the second even with a PNG type. "plan-1.2-final" has the suffix "2-final", whose hyphen
  // disqualifies it, so .pdf is added. "notes." has an empty suffix and gets a second dot, and
  // "page" stays bare because a type with parameters has no extension.
  const Case cases[] = {
      {"report", "application/pdf", "report.pdf"},
      {"report.pdf", "image/png", "report.pdf"},
      {".env", "text/plain", ".env.txt"},
      {".bashrc", "text/plain", ".bashrc.txt"},
      {".env.local", "text/plain", ".env.local"},
      {"plan-1.2-final", "application/pdf", "plan-1.2-final.pdf"},
      {"scan", "application/octet-stream", "scan"},
      {"scan", "application/x-cfb", "scan"},
      {"page", "text/html; charset=utf-8", "page"},
      {"Makefile", "text/plain", "Makefile.txt"},
      {"pdf", "application/pdf", "pdf.pdf"},
      {"archive.tar.gz", "application/zip", "archive.tar.gz"},
      {"a.tar.GZ", "application/zip", "a.tar.GZ"},
      {"photo.JPG", "image/png", "photo.JPG"},
      {"draft.v2", "text/plain", "draft.v2"},
      {"notes.", "text/plain", "notes..txt"},
      {"image", kDocx, "image.docx"},
      {"sheet", kXlsx, "sheet.xlsx"},
      {"r\u00E9sum\u00E9", "application/pdf", "r\u00E9sum\u00E9.pdf"},
      {"report.\u0444\u0430\u0439\u043B", "application/pdf", "report.\u0444\u0430\u0439\u043B.pdf"},
      {"my file.final draft", "text/plain", "my file.final draft.txt"},
      {"a.b_c", "text/plain", "a.b_c.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_with_extension(c.name, c.mime), c.expected);
  }
}

// ---- detect_media_type --------------------------------------------------

TEST(DetectMediaType, ByTheExtensionOfTheNameAlone) {
  // The whole name is its own extension when it has no dot, so "jpg" is an image, and ".ogg" is
  // voice because its only dot comes first. In "song.mp3.txt" just the last part counts. A
  // trailing space, a stray byte or a non-ASCII letter makes the extension unknown, and the answer
  // is then "file".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.jpg", "image"},     {"a.jpeg", "image"},    {"a.png", "image"},       {"a.gif", "image"},
      {"a.bmp", "image"},     {"a.webp", "image"},    {"a.mp3", "voice"},       {"a.amr", "voice"},
      {"a.wav", "voice"},     {"a.ogg", "voice"},     {"a.m4a", "voice"},       {"a.aac", "voice"},
      {"a.mp4", "video"},     {"a.mov", "video"},     {"a.avi", "video"},       {"a.mkv", "video"},
      {"a.wmv", "video"},     {"VOICE.AMR", "voice"}, {"Movie.MKV", "video"},   {"photo.PnG", "image"},
      {"clip.webm", "file"},  {"jpg", "image"},       {"mp4", "video"},         {"archive.tar.gz", "file"},
      {"a.tar.GZ", "file"},   {"Makefile", "file"},   {".bashrc", "file"},      {".ogg", "voice"},
      {"name.", "file"},      {"", "file"},           {"song.mp3.txt", "file"}, {"diagram.svg", "file"},
      {"report.pdf", "file"}, {"x.G\u0130F", "file"}, {"photo.jpg ", "file"},   {"x.\xFFpng", "file"},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(detect_media_type(name), kind);
  }
}

}  // namespace
}  // namespace quorval::gateway::wecom
