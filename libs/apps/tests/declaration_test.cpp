// Reading an app checkout's declaration: every refusal as its exact
// sentence, the normalised values, the written form, and hostile files where
// the declaration belongs.

#include "quorval/apps/declaration.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quorval/testing/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::apps {
namespace {

namespace fs = std::filesystem;

// These tests check how an app's declaration is read, first from JSON text and then from a
// quorval.app.json in a checkout. The table tests pass each text to parse_app_declaration and
// compare the refusal; later ones look at the normalised members and at what declaration_json
// writes back. The fixture tests go through read_app_declaration, with a temporary home as the
// workdir. Refusals are mostly compared as whole sentences, so a change of wording has to be made
// here too. kExample is the JSON that the missing-file and legacy refusals quote.
constexpr const char* kExample =
    R"({"build":{"kind":"node","output":".output"},"start":{"fcRuntime":"custom.debian10","command":["node"],"args":["server/index.mjs"],"port":9000}})";

// Turns a parse into one comparable string. The marker for an accepted text makes a wrongly
// accepted row fail as a plain mismatch, without asking a successful result for its error.
std::string error_of(std::string_view text) {
  auto read = parse_app_declaration(text);
  if (read) return "<accepted>";
  return read.error();
}

// A text may break several rules at once, and the expected sentence then fixes which check speaks
// first. The start.entry row, for example, also lacks a runtime, a command and a port, yet must be
// refused for the entry.
TEST(AppDeclarationRead, RefusalsNameTheFileAndTheProblem) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // A complete start member, so that a row built on it fails only for what it adds. The outer
  // object's closing brace is left to the row, which lets it append another member first.
  const std::string code_start =
      R"("start":{"fcRuntime":"custom","command":["node"],"args":[],"layers":[],"port":80})";
  // Some rows show how a value is treated before it is judged. A legacy "runtime" counts by its
  // presence, even when null. The kind " Node " is reported as "Node", so blanks are trimmed but
  // case is kept. A runtime of " " is refused as missing, while "debian" is refused as unknown. A
  // blank word inside the command is refused like an empty command. kExample itself is refused,
  // because it leaves start.layers out and code apps must state it, if only as [].
  const Case cases[] = {
      {"not an object", "[1]", "quorval.app.json must be a JSON object with build+start"},
      {"legacy runtime beside valid members",
       R"({"build":{"kind":"node"},)" + code_start + R"(,"runtime":null})",
       std::string("quorval.app.json uses legacy runtime/entry; replace it with build+start, e.g. ") +
           kExample},
      {"legacy entry", R"({"entry":"x"})",
       std::string("quorval.app.json uses legacy runtime/entry; replace it with build+start, e.g. ") +
           kExample},
      {"start.entry", R"({"build":{"kind":"node"},"start":{"entry":"a.js"}})",
       "quorval.app.json start.entry is no longer supported; declare start.fcRuntime, start.command, "
       "start.args "
       "and start.layers explicitly. Run `keshd app runtime` for available choices"},
      {"kind with capital letter", R"({"build":{"kind":" Node "},)" + code_start + "}",
       R"(quorval.app.json has invalid build.kind "Node"; expected one of node, python, go, php, java, container)"},
      {"code app without port",
       R"({"build":{"kind":"node"},"start":{"fcRuntime":"custom","command":["node"],"args":[],"layers":[]}})",
       "quorval.app.json start.port is required for code apps"},
      {"port zero", R"({"build":{"kind":"container"},"start":{"port":0}})",
       "quorval.app.json start.port must be between 1 and 65535"},
      {"output climbing out", R"({"build":{"kind":"node","output":"../dist"},)" + code_start + "}",
       "quorval.app.json build.output must stay inside the workdir"},
      {"absolute output", R"({"build":{"kind":"node","output":"/dist"},)" + code_start + "}",
       "quorval.app.json build.output must stay inside the workdir"},
      {"home output", R"({"build":{"kind":"node","output":"~/dist"},)" + code_start + "}",
       "quorval.app.json build.output must stay inside the workdir"},
      {"blank output", R"({"build":{"kind":"node","output":"  "},)" + code_start + "}",
       "quorval.app.json build.output must stay inside the workdir"},
      {"empty output", R"({"build":{"kind":"node","output":""},)" + code_start + "}",
       "quorval.app.json build.output must stay inside the workdir"},
      {"dockerfile climbing out", R"({"build":{"kind":"container","dockerfile":"a/../../D"},"start":{}})",
       "quorval.app.json build.dockerfile must stay inside the workdir"},
      {"context climbing out", R"({"build":{"kind":"container","context":".."},"start":{}})",
       "quorval.app.json build.context must stay inside the workdir"},
      {"container with code runtime",
       R"({"build":{"kind":"container"},"start":{"fcRuntime":"custom.debian10"}})",
       R"(quorval.app.json start.fcRuntime for container must be "custom-container" when set)"},
      {"code app without runtime",
       R"({"build":{"kind":"go"},"start":{"fcRuntime":" ","command":["x"],"args":[],"layers":[],"port":1}})",
       "quorval.app.json code apps require non-empty start.fcRuntime and start.command"},
      {"code app with unknown runtime",
       R"({"build":{"kind":"go"},"start":{"fcRuntime":"debian","command":["x"],"args":[],"layers":[],"port":1}})",
       R"(quorval.app.json has invalid start.fcRuntime "debian"; expected one of custom, custom.debian10, custom.debian11, custom.debian12)"},
      {"blank command word",
       R"({"build":{"kind":"go"},"start":{"fcRuntime":"custom","command":["x"," "],"args":[],"layers":[],"port":1}})",
       "quorval.app.json code apps require non-empty start.fcRuntime and start.command"},
      {"empty command",
       R"({"build":{"kind":"go"},"start":{"fcRuntime":"custom","command":[],"args":[],"layers":[],"port":1}})",
       "quorval.app.json code apps require non-empty start.fcRuntime and start.command"},
      {"the step-one example verbatim (no layers)", kExample,
       "quorval.app.json code apps require explicit start.args and start.layers; use [] for none and run "
       "`keshd app runtime` for available choices"},
      {"empty health path", R"({"build":{"kind":"container"},"start":{"healthCheckPath":""}})",
       "quorval.app.json start.healthCheckPath must start with '/'"},
      {"relative health path", R"({"build":{"kind":"container"},"start":{"healthCheckPath":"health"}})",
       "quorval.app.json start.healthCheckPath must start with '/'"},
  };
  // Each row is checked with EXPECT, so one failure does not hide the rows after it; the trace
  // adds the row's name to the failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.text), c.error);
  }
}

// Only the beginning of these messages is compared; the detail after the colon is left free. Text
// that is not JSON gets one beginning, and valid JSON of the wrong shape gets the other.
TEST(AppDeclarationRead, ParserAndConverterFailuresKeepTheirFixedBeginnings) {
  struct Case {
    const char* name;
    std::string text;
    std::string begins;
  };
  // Ports that do not fit are refused, not wrapped or cut: 70000 reduced to 16 bits would pass as
  // 4464, and 80.5 as 80. Port 0 does convert, which is why the table above expects the range
  // sentence for it. A null context is refused although an absent one takes its default.
  const Case cases[] = {
      {"not JSON", "{", "invalid quorval.app.json: "},
      {"no start", R"({"build":{"kind":"node"}})", "invalid quorval.app.json build+start declaration: "},
      {"no kind", R"({"build":{},"start":{}})", "invalid quorval.app.json build+start declaration: "},
      {"port too large", R"({"build":{"kind":"container"},"start":{"port":70000}})",
       "invalid quorval.app.json build+start declaration: "},
      {"negative port", R"({"build":{"kind":"container"},"start":{"port":-1}})",
       "invalid quorval.app.json build+start declaration: "},
      {"fractional port", R"({"build":{"kind":"container"},"start":{"port":80.5}})",
       "invalid quorval.app.json build+start declaration: "},
      {"string where a list belongs", R"({"build":{"kind":"container"},"start":{"args":"a"}})",
       "invalid quorval.app.json build+start declaration: "},
      {"null for a defaulted member", R"({"build":{"kind":"container","context":null},"start":{}})",
       "invalid quorval.app.json build+start declaration: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of(c.text);
    EXPECT_TRUE(error.starts_with(c.begins)) << error;
  }
  EXPECT_NE(error_of(R"({"build":{"kind":"node"}})").find("start"), std::string::npos);
}

// Each text leaves out or pads different members to show the defaults. Members the declaration
// does not know, here "title" and "extra", do not cause a refusal.
TEST(AppDeclarationRead, NormalisesKindOutputRuntimeAndPort) {
  auto node = parse_app_declaration(
      R"({"title":"x","build":{"kind":" node ","extra":1},"start":{"fcRuntime":" custom ","command":["node"],"args":[],"layers":[],"port":8080}})");
  // ASSERT ends the test here on a refusal, so the lines below never reach into a result that
  // holds no declaration.
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->build.kind, "node");
  // No output was declared: the default depends on the kind, ".output" for node and "." for python
  // below.
  EXPECT_EQ(node->build.output, ".output");
  EXPECT_EQ(node->start.fc_runtime, "custom");
  EXPECT_EQ(node->start.port, 8080);

  auto python = parse_app_declaration(
      R"({"build":{"kind":"python"},"start":{"fcRuntime":"custom","command":["python3"],"args":["app.py"],"layers":[],"port":9000}})");
  ASSERT_TRUE(python) << python.error();
  EXPECT_EQ(python->build.output, ".");

  auto kept = parse_app_declaration(
      R"({"build":{"kind":"go","output":"./dist"},"start":{"fcRuntime":"custom","command":["./app"],"args":[],"layers":[],"port":1}})");
  ASSERT_TRUE(kept) << kept.error();
  // A declared output is kept as written; "./dist" is not shortened to "dist".
  EXPECT_EQ(kept->build.output, "./dist");

  // A container may leave the port out and then gets 9000, whereas a code app without one is
  // refused. Its blank runtime becomes an absent one, so it is not held against
  // "custom-container".
  auto container = parse_app_declaration(R"({"build":{"kind":"container"},"start":{"fcRuntime":"  "}})");
  ASSERT_TRUE(container) << container.error();
  EXPECT_EQ(container->start.port, 9000);
  EXPECT_EQ(container->start.fc_runtime, std::nullopt);
}

// Whole strings are compared, so member order and the choice between null and absence both matter.
// An absent build.command is written as null, while absent start members are left out.
TEST(AppDeclarationRead, WrittenFormKeepsItsMemberOrderAndLeavesOutAbsentStartMembers) {
  auto container = parse_app_declaration(R"({"build":{"kind":"container"},"start":{"fcRuntime":" "}})");
  ASSERT_TRUE(container) << container.error();
  EXPECT_EQ(
      declaration_json(*container),
      R"({"build":{"kind":"container","output":".","command":null,"dockerfile":"Dockerfile","context":"."},)"
      R"("start":{"port":9000}})");

  // The input puts start before build and shuffles the members of both; the output must still come
  // in the fixed order. With every start member set, none may be dropped.
  auto full = parse_app_declaration(
      R"({"start":{"alwaysOn":true,"healthCheckPath":"/h","layers":["l"],"port":81,"args":["a"],"command":["c"],)"
      R"("fcRuntime":"custom.debian12"},"build":{"command":"make","kind":"php"}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(
      declaration_json(*full),
      R"({"build":{"kind":"php","output":".","command":"make","dockerfile":"Dockerfile","context":"."},)"
      R"("start":{"fcRuntime":"custom.debian12","command":["c"],"args":["a"],"port":81,"layers":["l"],)"
      R"("healthCheckPath":"/h","alwaysOn":true}})");
}

// A ".." component is refused wherever it stands, even if the path would end up inside: "a/../b"
// is false. Only a whole component counts, so "..x" is an ordinary name. Leading blanks do not
// hide a "~", and a doubled slash does not hide the ".." after it.
TEST(AppDeclarationRead, InsideWorkdirTable) {
  const std::pair<const char*, bool> cases[] = {
      {".", true},       {"dist", true},  {"./dist", true}, {"a/./b", true}, {"..x", true},
      {"", false},       {"  ", false},   {"..", false},    {"a/..", false}, {"../a", false},
      {"a/../b", false}, {"/abs", false}, {"~", false},     {" ~/x", false}, {"a//..", false},
  };
  for (const auto& [path, inside] : cases) {
    EXPECT_EQ(is_inside_workdir(path), inside) << path;
  }
}

// GoogleTest builds a new fixture object for each test, so home_ lives for one test only. The home
// itself serves as the checkout's root.
class AppDeclarationFile : public ::testing::Test {
 protected:
  fs::path workdir() const { return home_.home(); }
  testing::TempHome home_;
};

TEST_F(AppDeclarationFile, AMissingFileAsksForOneWithAnExample) {
  auto read = read_app_declaration(workdir());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), std::string("quorval.app.json is required; add e.g. ") + kExample);
}

// Port 3000 differs from the container default of 9000, so the value can only have come from the
// file.
TEST_F(AppDeclarationFile, ReadsTheFileOfTheWorkdir) {
  testing::write_text(workdir() / "quorval.app.json",
                      R"({"build":{"kind":"container"},"start":{"port":3000}})");
  auto read = read_app_declaration(workdir());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->start.port, 3000);
}

// Three kinds of unusable file take turns at the same path, so each must be removed before the
// next is made.
TEST_F(AppDeclarationFile, HostileFilesAreRefusedWithoutBlocking) {
  const fs::path file = workdir() / "quorval.app.json";
  const std::string prefix = "could not read " + file.string() + ": ";

  fs::create_directory(file);
  auto directory = read_app_declaration(workdir());
  ASSERT_FALSE(directory);
  // For a directory only the beginning is compared, which leaves the reason after it free.
  EXPECT_TRUE(directory.error().starts_with(prefix)) << directory.error();
  fs::remove(file);

  // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever. A reader
  // that blocks shows up as a hanging test, not as a failed expectation.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = read_app_declaration(workdir());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), prefix + "not a regular file");
  // The FIFO has to go before the next write, because opening it for writing would wait for a
  // reader.
  fs::remove(file);

  // Two MiB of blanks, 2097152 bytes, is over the limit and also not valid JSON. Expecting the
  // size sentence shows that the size is judged before the text is parsed.
  testing::write_text(file, std::string(2 * 1024 * 1024, ' '));
  auto huge = read_app_declaration(workdir());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), prefix + "file is larger than the size limit");
}

}  // namespace
}  // namespace quorval::apps
