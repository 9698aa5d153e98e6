// Attachments an agent shares with its session: the attach answer found in
// a tool result, and the stored object name of an upload.

#include "runtime/attachments/session_attach.hpp"

#include <gtest/gtest.h>

#include "quorval/proto/kesh/agent_event.pb.hpp"
#include "quorval/records/json.hpp"
#include "runtime/attachments/attachment_filename.hpp"

namespace keshd::runtime::attachments {
namespace {

// Storage path and url differ here, so a parser that mixed them up or filled one from the other
// would be noticed.
const std::string kAnswer = R"({"ok":true,"fileName":"report.pdf","mimeType":"application/pdf","size":42,)"
                            R"("storagePath":"s/1/report.pdf","url":"https://cdn/x"})";

// The size is optional because an answer with a missing or unusable size still counts; nullopt
// keeps that apart from a file of zero bytes.
AttachmentRecord record(std::string file, std::string mime, std::optional<std::uint64_t> size,
                        std::string path, std::string url) {
  return {std::move(file), std::move(mime), size, std::move(path), std::move(url)};
}

// An answer must be a JSON object with a boolean true "ok", a file name, and a storage path or url
// that is not empty. If one of these is missing the whole answer is refused. A bad type or size
// costs only that field: the type becomes "application/octet-stream" and the size nullopt.
TEST(ParseSessionAttachJson, ReadsAnswersAndRefusesEverythingElse) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<AttachmentRecord> expected;
  };
  // The camelCase key decides as soon as it is present, even with a value of the wrong type:
  // "fileName":7 next to "file_name":"b" gives no record, and "mimeType":1 gives the default type,
  // not "x/y". The fallback between the places goes one way: a missing or empty storage path takes
  // the url, while a missing url stays empty.
  const std::vector<Case> cases = {
      {"full camelCase answer", kAnswer,
       record("report.pdf", "application/pdf", 42, "s/1/report.pdf", "https://cdn/x")},
      {"white space around it", "  \n" + kAnswer + "\t",
       record("report.pdf", "application/pdf", 42, "s/1/report.pdf", "https://cdn/x")},
      {"snake_case keys",
       R"({"ok":true,"file_name":"a.txt","mime_type":"text/plain","storage_path":"p","url":"u"})",
       record("a.txt", "text/plain", std::nullopt, "p", "u")},
      {"only a url: it is the storage path too", R"({"ok":true,"fileName":"a","url":"https://u"})",
       record("a", "application/octet-stream", std::nullopt, "https://u", "https://u")},
      {"empty storage path falls back to the url", R"({"ok":true,"fileName":"a","storagePath":"","url":"u"})",
       record("a", "application/octet-stream", std::nullopt, "u", "u")},
      {"only a storage path", R"({"ok":true,"fileName":"a","storagePath":"p"})",
       record("a", "application/octet-stream", std::nullopt, "p", "")},
      {"camelCase present but not a string: snake_case not consulted",
       R"({"ok":true,"fileName":7,"file_name":"b","url":"u"})", std::nullopt},
      {"mime type not a string", R"({"ok":true,"fileName":"a","mimeType":1,"mime_type":"x/y","url":"u"})",
       record("a", "application/octet-stream", std::nullopt, "u", "u")},
      {"negative size", R"({"ok":true,"fileName":"a","size":-1,"url":"u"})",
       record("a", "application/octet-stream", std::nullopt, "u", "u")},
      {"fractional size", R"({"ok":true,"fileName":"a","size":1.5,"url":"u"})",
       record("a", "application/octet-stream", std::nullopt, "u", "u")},
      {"ok false", R"({"ok":false,"fileName":"a","url":"u"})", std::nullopt},
      {"ok as text", R"({"ok":"true","fileName":"a","url":"u"})", std::nullopt},
      {"no ok", R"({"fileName":"a","url":"u"})", std::nullopt},
      {"no file name", R"({"ok":true,"url":"u"})", std::nullopt},
      {"neither storage path nor url", R"({"ok":true,"fileName":"a","storagePath":"","url":""})",
       std::nullopt},
      {"url not a string", R"({"ok":true,"fileName":"a","url":5})", std::nullopt},
      {"an array", R"([{"ok":true}])", std::nullopt},
      {"not JSON", "uploaded report.pdf", std::nullopt},
      {"blank", " \n ", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both sides are optionals, so an expected nullopt passes only when the text is refused.
    EXPECT_EQ(parse_session_attach_json(c.text), c.expected) << c.name;
  }
}

// The tool name has to match exactly, including its case, and the call must have succeeded.
// Without the name check, any tool that printed similar JSON, such as a shell command, would count
// as an upload.
TEST(ParseSessionAttachToolResult, OnlyASuccessfulAttachToolCounts) {
  kesh::AcpToolResult result;
  result.success = true;
  result.summary = kAnswer;
  EXPECT_TRUE(parse_session_attach_tool_result("session_attach_file", result).has_value());
  EXPECT_FALSE(parse_session_attach_tool_result("bash", result).has_value());
  EXPECT_FALSE(parse_session_attach_tool_result("Session_attach_file", result).has_value());
  // Only the flag changes; the summary still holds the answer accepted above, so the refusal comes
  // from the flag alone.
  result.success = false;
  EXPECT_FALSE(parse_session_attach_tool_result("session_attach_file", result).has_value());
}

// The summary is tried first, then the raw output, then the content items in their order, and the
// first text that parses as an answer wins. Text that does not parse is passed over and does not
// end the search.
TEST(ParseSessionAttachToolResult, LooksAtOutputThenRawOutputThenTextItems) {
  const auto text_item = [](std::string text) {
    kesh::AcpToolCallContent item;
    item.payload = kesh::AcpToolCallContent::Text{kesh::AcpToolCallTextContent{std::move(text)}};
    return item;
  };
  // Each answer has its own file name, which tells the place it was taken from.
  const std::string second = R"({"ok":true,"fileName":"second","url":"u2"})";
  const std::string third = R"({"ok":true,"fileName":"third","url":"u3"})";

  kesh::AcpToolResult result;
  result.success = true;
  // "done" is not an answer, so the search goes on. Both places after it hold a valid one, and
  // getting "second" shows that the raw output comes before the content.
  result.summary = "done";
  result.raw_output_json = second;
  result.content = {text_item(third)};
  EXPECT_EQ(parse_session_attach_tool_result("session_attach_file", result)->file_name, "second");

  result.raw_output_json.clear();
  kesh::AcpToolCallContent terminal;
  terminal.payload = kesh::AcpToolCallContent::Terminal{kesh::AcpToolCallTerminal{"t1"}};
  // The terminal item has no text and the second item is not JSON. Both must be stepped over to
  // reach the answer in the third.
  result.content = {terminal, text_item("not json"), text_item(third)};
  EXPECT_EQ(parse_session_attach_tool_result("session_attach_file", result)->file_name, "third");

  // Now none of the three places holds an answer, and the result is empty although the call itself
  // succeeded.
  result.content = {text_item("nothing here")};
  EXPECT_FALSE(parse_session_attach_tool_result("session_attach_file", result).has_value());
}

// The "ok" key comes first in the output although the initialiser below does not set it; the
// parser refuses an answer without it.
TEST(SessionAttachOk, WritesItsKeysInOrder) {
  const SessionAttachOk ok{
      .file_name = "a.png", .mime_type = "image/png", .size = 3, .storage_path = "p", .url = "u"};
  EXPECT_EQ(quorval::records::to_json(ok),
            R"({"ok":true,"fileName":"a.png","mimeType":"image/png","size":3,"storagePath":"p","url":"u"})");
  // Reading the written text back ties the two sides together: a key renamed only in the writer or
  // only in the parser fails here.
  EXPECT_EQ(parse_session_attach_json(quorval::records::to_json(ok)),
            record("a.png", "image/png", 3, "p", "u"));
}

// The name is split at its last "."; in each part a run of other characters becomes one "_", and
// underscores left at the ends are trimmed. An empty stem becomes "file", and an empty extension
// goes together with its dot. "my report (final).tar.gz" has the stem "my report (final).tar",
// where " (" gives one "_" and ")" another: "my_report_final_.tar".
TEST(SafeObjectName, KeepsOnlyPortableCharactersAndTheExtension) {
  // Underscores already in the input are kept and not merged, as in "a__b". Case is kept as well,
  // unlike in path_and_ext, so "report.PDF" comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.PDF", "report.PDF"},
      {"my report (final).tar.gz", "my_report_final_.tar.gz"},
      {".env", "file.env"},
      {"notes.", "notes"},
      {"???", "file"},
      {"\xE6\x8A\xA5\xE5\x91\x8A.png", "file.png"},  // non-ASCII letters only
      {"../../etc/passwd", "file.etc_passwd"},       // the last "." splits: stem "../." scrubs to nothing
      {"a/b\\c.txt", "a_b_c.txt"},
      {"x.\xC3\xA9\xC3\xA9", "x"},  // an extension that scrubs to nothing is dropped
      {"__a__b__.c", "a__b.c"},
      {"a_ b", "a__b"},  // a kept "_" then a replaced blank gives two
      {"tab\there", "tab_here"},
      {"", "file"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(safe_object_name(input), expected) << input;
  }
}

}  // namespace
}  // namespace keshd::runtime::attachments
