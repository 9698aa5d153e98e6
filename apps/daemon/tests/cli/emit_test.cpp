// Printing the result envelope in the three output modes.
#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/app/emit.hpp"
#include "cli/app/envelope.hpp"
#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace {

using Json = nlohmann::ordered_json;
using keshd::cli::app::emit;
using keshd::cli::app::error_envelope;

// Checks how one result envelope becomes printed text and an exit code; print() captures both from
// a single emit call. In json mode long strings are cut and a line that is still too long is
// replaced by a preview, while table mode prints plain text. File mode writes the envelope uncut
// and prints a short receipt. The exit code is taken from the envelope, but an unknown mode or an
// unwritable path gives 2 with an envelope of its own. Many checks compare exact text, so key
// order matters throughout.
struct Printed {
  std::int32_t exit;
  std::string text;
};

Printed print(const std::string& mode, const Json& envelope) {
  std::ostringstream out;
  // Kept in a variable so that emit has finished writing before the text is taken from the stream.
  const std::int32_t exit = emit(mode, envelope, out);
  return {exit, out.str()};
}

Json success(Json data) {
  // Keys are printed in the order they are added here, and the tests that spell out whole lines
  // rely on v, ok, data.
  Json envelope = Json::object();
  envelope["v"] = 1;
  envelope["ok"] = true;
  envelope["data"] = std::move(data);
  return envelope;
}

TEST(ErrorEnvelope, KindFollowsTheExitCode) {
  // Codes 2 to 8 each have an entry; 1 and 42 stand for codes without a kind of their own, which
  // fall back to "upstream".
  const std::pair<std::int32_t, const char*> kinds[] = {
      {2, "invalid"},  {3, "unauthenticated"}, {4, "forbidden"}, {5, "not_found"}, {6, "conflict"},
      {7, "upstream"}, {8, "unknown"},         {1, "upstream"},  {42, "upstream"}};
  for (const auto& [exit, kind] : kinds) {
    EXPECT_EQ(error_envelope("c", "m", std::nullopt, exit, false)["error"]["kind"], kind) << exit;
  }
  EXPECT_EQ(
      error_envelope("c", "m", std::nullopt, 2, false).dump(),
      R"({"v":1,"ok":false,"error":{"code":"c","message":"m","next":null,"retryable":false,"kind":"invalid","exit":2}})");
}

TEST(Emit, ExitCodeComesFromTheEnvelope) {
  EXPECT_EQ(print("json", success(nullptr)).exit, 0);
  EXPECT_EQ(print("json", error_envelope("not_found", "m", std::nullopt, 5, false)).exit, 5);
  EXPECT_EQ(print("table", error_envelope("not_found", "m", std::nullopt, 5, false)).exit, 5);

  Json no_error = Json::object();
  no_error["v"] = 1;
  no_error["ok"] = false;
  // A failure that carries no error object has no code to read, so 7 is used.
  EXPECT_EQ(print("json", no_error).exit, 7);

  Json odd = error_envelope("c", "m", std::nullopt, 2, false);
  // A fraction is not rounded to 2; an exit that is not an integer counts as unreadable and gives
  // 7.
  odd["error"]["exit"] = 2.5;
  EXPECT_EQ(print("json", odd).exit, 7);
  // 2^63 is one more than a signed 64-bit integer can hold, so it falls back to 7. The next value,
  // 4294967299, does fit and is narrowed to 3.
  odd["error"]["exit"] = std::uint64_t{1} << 63;
  EXPECT_EQ(print("json", odd).exit, 7);
  odd["error"]["exit"] = (std::uint64_t{1} << 32) + 3;  // low 32 bits
  EXPECT_EQ(print("json", odd).exit, 3);

  Json ok_as_text = success(nullptr);
  // Only the boolean true means success. The text "true" is treated as a failure, and with no
  // error object the code is 7.
  ok_as_text["ok"] = "true";
  EXPECT_EQ(print("json", ok_as_text).exit, 7);
}

TEST(Emit, UnknownModesAnswerWithTheirOwnEnvelope) {
  // Mode names are case-sensitive, and "file:" needs a path after it. The envelope passed in is a
  // success, yet the answer is a failure with exit code 2.
  for (const char* mode : {"JSON", "file:", "", "csv"}) {
    const Printed printed = print(mode, success(1));
    EXPECT_EQ(printed.exit, 2) << mode;
    // Dumping the mode as JSON puts quotes around it, so an empty mode still shows up in the
    // message as "".
    const std::string message = "-o takes json, table or file:<path> (got " + Json(mode).dump() + ")";
    EXPECT_EQ(printed.text, error_envelope("invalid_output", message, "-o table", 2, false).dump() + "\n")
        << mode;
  }
}

TEST(EmitJson, CutsLongStringsOnACharacterBoundary) {
  Json data = Json::object();
  // The limit is 2048 bytes for each string, so 3000 - 2048 = 952 bytes are reported as left out.
  data["text"] = std::string(3000, 'a');
  EXPECT_EQ(
      print("json", success(data)).text,
      R"({"v":1,"ok":true,"data":{"text":")" + std::string(2048, 'a') +
          R"(…[952 more bytes]"},"truncated":true,"next":"rerun with -o file:<path> for the full result"})" +
          "\n");

  // A three-byte character straddling byte 2048 is dropped whole.
  data["text"] = std::string(2047, 'a') + "记" + std::string(10, 'b');
  // The text has 2047 + 3 + 10 = 2060 bytes. Cutting at 2048 would split the character, so the cut
  // moves back to 2047 and 2060 - 2047 = 13 bytes are reported.
  const std::string text = print("json", success(data)).text;
  EXPECT_NE(text.find("\"" + std::string(2047, 'a') + "…[13 more bytes]\""), std::string::npos)
      << text.substr(0, 80);
}

TEST(EmitJson, AnExistingNextIsOverwrittenInPlace) {
  // One byte over the limit is enough to trigger the cut. The existing next keeps its place before
  // tail, while truncated is new and goes to the end.
  Json envelope = success(std::string(2049, 'x'));
  envelope["next"] = "old";
  envelope["tail"] = 1;
  const Json printed = Json::parse(print("json", envelope).text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : printed.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "ok", "data", "next", "tail", "truncated"}));
  EXPECT_EQ(printed["next"], "rerun with -o file:<path> for the full result");
}

// Strings short enough to stay uncut, filling the compact line to `bytes`.
Json filled_to(std::size_t bytes) {
  Json items = Json::array();
  // Adds whole strings until the line is long enough, then shortens the last one byte by byte. For
  // 65536, 32 strings give 65658 bytes, so the last loses 122 and ends at 1926. Each x takes one
  // byte in the output, so the target is hit exactly. The target must be above 27, the size with
  // an empty array, or there is no last string to shorten.
  while (success(items).dump().size() < bytes)
    items.push_back(std::string(2048, 'x'));
  std::string last = items.back();
  while (success(items).dump().size() > bytes) {
    last.pop_back();
    items.back() = last;
  }
  return items;
}

TEST(EmitJson, ALineOverTheLimitBecomesAPreview) {
  // A line of exactly 65536 bytes still goes out whole; the line break after it is not counted.
  // One byte more gives the preview tested below.
  const Json exact = filled_to(65536);
  ASSERT_EQ(success(exact).dump().size(), 65536u);
  EXPECT_EQ(print("json", success(exact)).text, success(exact).dump() + "\n");

  const Json over = filled_to(65537);
  const Json preview = Json::parse(print("json", success(over)).text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : preview.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "ok", "truncated", "data_preview", "next"}));
  // The preview is a string holding the start of the data's JSON text, so it is not valid JSON by
  // itself. The filler is plain ASCII, so cutting at byte 64512 cannot split a character.
  EXPECT_EQ(preview["data_preview"], over.dump().substr(0, 64512));
  EXPECT_EQ(preview["next"],
            "rerun with -o file:<path> for the full result, or narrow it (--limit, --since)");
}

TEST(EmitJson, AFailurePreviewKeepsTheErrorInsteadOfData) {
  Json envelope = error_envelope("big", "m", std::nullopt, 5, false);
  envelope["error"]["op"] = "op_1";
  envelope["error"]["extra"] = "dropped";
  Json data = Json::array();
  // Forty strings of 2000 bytes pass the line limit together, while each stays under the 2048-byte
  // limit, so only the preview rule is at work.
  for (int i = 0; i < 40; ++i)
    data.push_back(std::string(2000, 'z'));
  envelope["data"] = data;
  const Printed printed = print("json", envelope);
  EXPECT_EQ(printed.exit, 5);
  // The error is rebuilt from a fixed set of fields: op survives and extra does not. The data is
  // dropped without a preview, and the exit code is still the envelope's 5.
  EXPECT_EQ(
      printed.text,
      R"json({"v":1,"ok":false,"truncated":true,"error":{"code":"big","message":"m","next":null,"retryable":false,"kind":"not_found","exit":5,"op":"op_1"},"next":"rerun with -o file:<path> for the full result, or narrow it (--limit, --since)"})json"
      "\n");
}

TEST(EmitTable, RowsOfObjectsBecomeATabSeparatedTable) {
  // The columns are gathered from all rows, and a row without a given key gets an empty cell: the
  // first row ends in a tab and the second starts with one. The count beside the items is not
  // printed.
  Json data = Json::parse(R"({"count":2,"items":[{"a":1},{"b":"x"}]})", nullptr, true, false);
  EXPECT_EQ(print("table", success(data)).text, "a\tb\n1\t\n\tx\n");
}

TEST(EmitTable, OtherShapes) {
  // With no rows there are no columns to show, so an empty list is printed as an ordinary "key:
  // value" line.
  EXPECT_EQ(print("table", success(Json::parse(R"({"items":[]})"))).text, "items: []\n");
  EXPECT_EQ(print("table", success("plain")).text, "plain\n");
  EXPECT_EQ(print("table", success(nullptr)).text, "\n");
  // A null prints as nothing after the colon, and a nested array is shown as compact JSON.
  EXPECT_EQ(print("table", success(Json::parse(R"({"name":"n","tags":["a"],"n":null})"))).text,
            "name: n\ntags: [\"a\"]\nn: \n");
  EXPECT_EQ(print("table", error_envelope("not_found", "no such app", "keshd app ls", 5, false)).text,
            "error [not_found]: no such app\nnext: keshd app ls\n");
  // Strings are never cut in a table.
  EXPECT_EQ(print("table", success(std::string(3000, 'q'))).text, std::string(3000, 'q') + "\n");
}

TEST(EmitFile, WritesTheWholeEnvelopeAndPrintsAReceipt) {
  quorval::testing::TempHome home;
  const std::string path = (home.home() / "out.json").string();
  // The old content is longer than the new, so any of it left behind would show up at the end of
  // the file.
  keshd::test_files::write_file(path, std::string(10'000, 'o'));  // truncated, not appended to

  Json envelope = error_envelope("not_found", std::string(3000, 'm'), std::nullopt, 5, false);
  const Printed printed = print("file:" + path, envelope);
  EXPECT_EQ(printed.exit, 5);
  const std::string written = envelope.dump(2);
  EXPECT_EQ(keshd::test_files::read_file(path), written);  // nothing cut, no final line break
  Json receipt = Json::object();
  receipt["v"] = 1;
  receipt["ok"] = false;
  receipt["written"] = path;
  // Counts the bytes written to the file, which holds the indented form, not the compact one that
  // json mode prints.
  receipt["bytes"] = written.size();
  receipt["error"] = envelope["error"];
  EXPECT_EQ(printed.text, receipt.dump() + "\n");

  // Writing over an existing file would keep that file's mode, so it is removed first to see the
  // mode a new file gets.
  std::filesystem::remove(path);
  print("file:" + path, success(1));
  EXPECT_EQ(keshd::test_files::mode_of(path), keshd::test_files::after_umask(0666));
}

TEST(EmitFile, AnUnwritablePathAnswersWithTheSystemsReason) {
  quorval::testing::TempHome home;
  struct Case {
    std::string path;
    const char* reason;
  };
  // Missing parent folders are not created, and a folder cannot be written as a file. The reasons
  // are the system's own error texts.
  const Case cases[] = {
      {(home.home() / "missing" / "out.json").string(), "No such file or directory"},
      {home.home().string(), "Is a directory"},
  };
  for (const Case& c : cases) {
    const Printed printed = print("file:" + c.path, success(1));
    EXPECT_EQ(printed.exit, 2);
    // The write error replaces the successful envelope in the output, so the caller is not told
    // that a result was saved.
    EXPECT_EQ(printed.text, error_envelope("output_unwritable", "could not write " + c.path + ": " + c.reason,
                                           std::nullopt, 2, false)
                                    .dump() +
                                "\n");
  }
}

}  // namespace
