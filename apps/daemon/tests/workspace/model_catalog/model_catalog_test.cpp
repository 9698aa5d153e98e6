/*
 * Exercises a TOML-backed catalog that maps a backend to workspaces and each workspace to an
 * ordered list of models. The file tests cover load(), which returns an empty catalog instead of
 * an error, and save(), which replaces the file as a whole or leaves the old one. A load that
 * cannot get usable text is silent, while text that is not a catalog logs one warning, so
 * LogCapture tells the two apart. The remaining tests stay in memory: record() reports whether it
 * changed the catalog, and the two lookups differ in whether they fall back to another workspace.
 */
#include "workspace/model_catalog/model_catalog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/layout.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/fileio/fault.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::workspace::model_catalog {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;

// Counted in the captured log, so it has to match the text load() logs.
constexpr const char* kWarning = "model catalog unreadable; starting empty";

kesh::ModelInfo info(std::string id, std::string display = "", std::string provider = "") {
  kesh::ModelInfo model;
  model.id = std::move(id);
  model.display_name = std::move(display);
  model.provider_name = std::move(provider);
  return model;
}

// Keeps order and duplicates, since the tests compare lists in which both matter.
std::vector<std::string> ids(const std::vector<kesh::ModelInfo>& models) {
  std::vector<std::string> out;
  for (const auto& model : models)
    out.push_back(model.id);
  return out;
}

// The members initialise in the order they are declared: the layout needs the temporary home, and
// the path needs the layout, so they cannot be reordered. GoogleTest builds a new fixture for each
// test, so no catalog file is carried from one to the next.
class ModelCatalogFile : public ::testing::Test {
 protected:
  quorval::testing::TempHome temp;
  Layout layout{temp.keshd_home()};
  fs::path path = DeviceModelCatalog::default_path(layout);
};

TEST_F(ModelCatalogFile, LivesInTheCacheFolder) {
  EXPECT_EQ(path, temp.keshd_home() / "cache" / "model-catalog.toml");
}

TEST_F(ModelCatalogFile, ReadsTheFileFormsItAccepts) {
  struct Case {
    const char* name;
    const char* text;
    DeviceModelCatalog expected;
  };
  // Both the [[...]] headers and inline tables are accepted, and a repeated id such as "m1" twice
  // is kept. Names left out become empty strings. A model written as a list fills its fields in
  // order, so ["m", "M"] sets the id and the display name. In the blank id row, w keeps only "m",
  // the workspace "gone" loses its one model and disappears, and the backend "empty" goes with its
  // only workspace.
  const std::vector<Case> cases = {
      {"no by_backend", "other = 1\n", {}},
      {"empty by_backend", "[by_backend]\n", {}},
      {"table headers",
       "[[by_backend.pi.\"/ws/a\"]]\nid = \"m1\"\ndisplay_name = \"M 1\"\nprovider_name = \"p\"\n"
       "[[by_backend.pi.\"/ws/a\"]]\nid = \"m2\"\n",
       {{{"pi", {{"/ws/a", {{"m1", "M 1", "p"}, {"m2", "", ""}}}}}}}},
      {"inline tables and arrays",
       "by_backend = { pi = { \"/ws\" = [ { id = \"m1\" }, { id = \"m1\" } ] } }\n",
       {{{"pi", {{"/ws", {{"m1", "", ""}, {"m1", "", ""}}}}}}}},
      {"unknown keys ignored",
       "version = 3\n[[by_backend.pi.w]]\nid = \"m\"\ncontext = 128\n[extra]\nx = true\n",
       {{{"pi", {{"w", {{"m", "", ""}}}}}}}},
      {"a model as a list is read by position",
       "by_backend.pi.w = [[\"m\", \"M\"]]\n",
       {{{"pi", {{"w", {{"m", "M", ""}}}}}}}},
      {"keys from the file are kept as written",
       "[[by_backend.\" pi \".\" w \"]]\nid = \" m \"\n",
       {{{" pi ", {{" w ", {{" m ", "", ""}}}}}}}},
      {"blank ids dropped, and what they leave empty",
       "[[by_backend.pi.w]]\nid = \"  \"\n[[by_backend.pi.w]]\nid = \"m\"\n"
       "[[by_backend.pi.gone]]\nid = \"\"\n[[by_backend.empty.w]]\nid = \"\\t\"\n",
       {{{"pi", {{"w", {{"m", "", ""}}}}}}}},
      {"an empty list is dropped",
       "by_backend.pi.w = []\nby_backend.pi.v = [{ id = \"m\" }]\n",
       {{{"pi", {{"v", {{"m", "", ""}}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    // Created anew for each row, so a warning from one row cannot be counted in another.
    testing::LogCapture log;
    EXPECT_EQ(DeviceModelCatalog::load(path), c.expected);
    EXPECT_EQ(log.count(kWarning), 0);
  }
}

TEST_F(ModelCatalogFile, ADocumentThatDoesNotReadAsACatalogStartsEmptyAndStaysOnDisk) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // One bad model discards the whole document: in the first row the valid "a" is lost because the
  // next entry has no id. That differs from a blank id, which only drops its own entry. The third
  // column is a fragment to be found in the log, not the full message.
  const Case cases[] = {
      {"model without id", "[[by_backend.pi.w]]\nid = \"a\"\n[[by_backend.pi.w]]\ndisplay_name = \"b\"\n",
       "missing field `id`"},
      {"not TOML", "by_backend = [\n", "line 1"},
      {"text instead of a model", "by_backend.pi.w = [\"m\"]\n", "expected struct StoredModel"},
      {"table where a list belongs", "[by_backend.pi.w]\nid = \"m\"\n", "expected a sequence"},
      {"text instead of the catalog's map", "by_backend = \"pi\"\n", "expected a map"},
      {"wrong type of a name", "[[by_backend.pi.w]]\nid = \"m\"\ndisplay_name = 5\n", "invalid type"},
      {"empty list as a model", "by_backend.pi.w = [[]]\n", "invalid length 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    testing::LogCapture log;
    EXPECT_EQ(DeviceModelCatalog::load(path), DeviceModelCatalog{});
    ASSERT_EQ(log.count(kWarning), 1) << log.text();
    EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("path=" + path.string()), std::string::npos) << log.text();
    // Loading must not rewrite or remove a file it rejects, so the user can still repair it by
    // hand.
    EXPECT_EQ(read_file(path), c.text);
  }
}

TEST_F(ModelCatalogFile, AFileThatCannotBeReadStartsEmptySilently) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"not UTF-8", "[[by_backend.pi.w]]\nid = \"m\xff\"\n"},
  };
  {
    // Nothing has been written at this point, so this is the first-run case: no file, no catalog
    // and no log output.
    testing::LogCapture log;
    EXPECT_EQ(DeviceModelCatalog::load(path), DeviceModelCatalog{});  // missing
    EXPECT_EQ(log.text(), "");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The byte 0xff never occurs in UTF-8, so the content is refused as text before it can be
    // judged as TOML. That is why no warning is expected here, unlike for malformed TOML.
    write_file(path, c.bytes);
    testing::LogCapture log;
    EXPECT_EQ(DeviceModelCatalog::load(path), DeviceModelCatalog{});
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(read_file(path), c.bytes);
  }
}

// What the next save does to hostile things planted at the catalog's place.
TEST_F(ModelCatalogFile, HostileFilesAtTheCatalogsPlace) {
  DeviceModelCatalog next;
  // Holds one model, so a successful save followed by a load can be told apart from the empty
  // result of a refused load.
  ASSERT_TRUE(next.record("pi", "/ws", std::vector{info("m")}));
  // A well-formed catalog, so if it were read through the link its "evil" backend would show up in
  // the loaded value.
  const std::string valid = "[[by_backend.evil.w]]\nid = \"planted\"\n";

  // Neither a symbolic link nor a FIFO creates its parent folder, and no save has run yet to do
  // it.
  fs::create_directories(path.parent_path());
  {
    SCOPED_TRACE("a symbolic link to a catalog outside the home");
    const fs::path outside = temp.home() / "outside.toml";
    write_file(outside, valid);
    fs::create_symlink(outside, path);
    testing::LogCapture log;
    EXPECT_EQ(DeviceModelCatalog::load(path), DeviceModelCatalog{});
    EXPECT_EQ(log.text(), "");
    ASSERT_TRUE(next.save(path));
    // The save puts a regular file where the link was instead of writing through it, so the file
    // outside keeps its text.
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(DeviceModelCatalog::load(path), next);
    EXPECT_EQ(read_file(outside), valid);
    // Each block clears the place so that the next one can plant its own kind of file there.
    fs::remove(path);
  }
  {
    SCOPED_TRACE("a FIFO without a writer");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    testing::LogCapture log;
    EXPECT_EQ(DeviceModelCatalog::load(path), DeviceModelCatalog{});  // must not block
    EXPECT_EQ(log.text(), "");
    ASSERT_TRUE(next.save(path));
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(DeviceModelCatalog::load(path), next);
    fs::remove(path);
  }
  {
    SCOPED_TRACE("a file far larger than any catalog");
    write_file(path, valid);
    // The file starts with a valid catalog and continues with NUL bytes up to 64 MiB. Parsing it
    // would fail and log a warning, so the empty log shows that it is turned away before that.
    fs::resize_file(path, 64ull * 1024 * 1024);  // sparse: costs no disk
    testing::LogCapture log;
    EXPECT_EQ(DeviceModelCatalog::load(path), DeviceModelCatalog{});
    EXPECT_EQ(log.text(), "");
    ASSERT_TRUE(next.save(path));
    EXPECT_EQ(DeviceModelCatalog::load(path), next);
    fs::remove(path);
  }
  {
    SCOPED_TRACE("a directory");
    // The inner folder keeps the directory from being empty. A file cannot be renamed over a
    // directory, so here the save has to fail, leave the folder alone and clean up after itself.
    fs::create_directories(path / "inside");
    testing::LogCapture log;
    EXPECT_EQ(DeviceModelCatalog::load(path), DeviceModelCatalog{});
    EXPECT_EQ(log.text(), "");
    auto saved = next.save(path);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(std::holds_alternative<kesh_error::Io>(saved.error().value()));
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    EXPECT_EQ(test_files::listing(path.parent_path()), "model-catalog.toml");  // no temporary file left
  }
}

TEST_F(ModelCatalogFile, SavesTheFixedLayout) {
  DeviceModelCatalog catalog;
  // "b" is recorded before "a", yet the saved text lists "a" first: workspaces are written in key
  // order, not in the order of recording, which keeps the output stable.
  ASSERT_TRUE(catalog.record("pi", "/home/ann/b", std::vector{info("m3")}));
  ASSERT_TRUE(
      catalog.record("pi", "/home/ann/a", std::vector{info("m1", "Model \"One\"", "openai"), info("m2")}));
  ASSERT_TRUE(catalog.save(path));
  // Pins the exact bytes: empty names are written out, quotes are escaped, and one blank line
  // separates entries with none after the last.
  EXPECT_EQ(read_file(path),
            "[[by_backend.pi.\"/home/ann/a\"]]\n"
            "id = \"m1\"\n"
            "display_name = \"Model \\\"One\\\"\"\n"
            "provider_name = \"openai\"\n"
            "\n"
            "[[by_backend.pi.\"/home/ann/a\"]]\n"
            "id = \"m2\"\n"
            "display_name = \"\"\n"
            "provider_name = \"\"\n"
            "\n"
            "[[by_backend.pi.\"/home/ann/b\"]]\n"
            "id = \"m3\"\n"
            "display_name = \"\"\n"
            "provider_name = \"\"\n");
  // Only the owner may read or write the saved file.
  EXPECT_EQ(test_files::mode_of(path), 0600u);
  EXPECT_EQ(test_files::listing(path.parent_path()), "model-catalog.toml");
}

TEST_F(ModelCatalogFile, WhatIsSavedReadsBackTheSame) {
  DeviceModelCatalog catalog;
  // Filled in directly because record() refuses blank keys. The dots, quotes, slashes, backslash,
  // tab, newline and non-ASCII letter each have to survive quoting in a TOML key or string, and
  // the repeated "m 1" must stay two entries.
  catalog.by_backend = {
      {"", {{"", {{"m", "", ""}}}}},  // keys read from a file may be anything
      {"pi.dotted", {{"/a b/\"q\"/\\/é\t", {{"m 1", "d\nline", "p=x"}, {"m 1", "", ""}}}}},
      {"z", {{"w", {{"last", "", ""}}}}},
  };
  ASSERT_TRUE(catalog.save(path));
  EXPECT_EQ(DeviceModelCatalog::load(path), catalog) << read_file(path);
}

TEST_F(ModelCatalogFile, UnknownKeysAreDroppedByTheNextSave) {
  write_file(path, "version = 3\n[[by_backend.pi.w]]\nid = \"m\"\ncontext = 128\n");
  // The catalog holds only the fields it knows, so "version" and "context" are already gone after
  // the load and cannot be written back.
  const DeviceModelCatalog catalog = DeviceModelCatalog::load(path);
  ASSERT_TRUE(catalog.save(path));
  EXPECT_EQ(read_file(path), "[[by_backend.pi.w]]\nid = \"m\"\ndisplay_name = \"\"\nprovider_name = \"\"\n");
}

TEST_F(ModelCatalogFile, SaveCreatesMissingFoldersAndReportsOnesItCannot) {
  DeviceModelCatalog catalog;
  ASSERT_TRUE(catalog.record("pi", "w", std::vector{info("m")}));
  const fs::path deep = temp.home() / "a" / "b" / "model-catalog.toml";
  ASSERT_TRUE(catalog.save(deep));
  EXPECT_EQ(DeviceModelCatalog::load(deep), catalog);

  // A regular file stands where a folder is needed, so the parent cannot be created and the save
  // returns an I/O error.
  write_file(temp.home() / "plain", "x");
  auto saved = catalog.save(temp.home() / "plain" / "model-catalog.toml");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(std::holds_alternative<kesh_error::Io>(saved.error().value()));
}

TEST_F(ModelCatalogFile, AFailedSaveLeavesTheOldFileWhole) {
  DeviceModelCatalog old_catalog;
  ASSERT_TRUE(old_catalog.record("pi", "w", std::vector{info("old")}));
  ASSERT_TRUE(old_catalog.save(path));
  const std::string old_text = read_file(path);

  DeviceModelCatalog next = old_catalog;
  ASSERT_TRUE(next.record("pi", "w", std::vector{info("new")}));
  // These are three separate points at which a save can break, the last being the rename that puts
  // the new file in place. Up to then the old file must not be touched.
  for (auto call : {quorval::fileio::fault::Call::Write, quorval::fileio::fault::Call::Fsync,
                    quorval::fileio::fault::Call::Rename}) {
    quorval::fileio::fault::ScopedFault fault(call, EIO);
    auto saved = next.save(path);
    // Proves that save() really reached the faulted call. Without this, a save that skipped the
    // sync could fail for another reason and still look right.
    ASSERT_TRUE(fault.fired());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(std::holds_alternative<kesh_error::Io>(saved.error().value()));
    EXPECT_EQ(read_file(path), old_text);
    // The listing shows that the temporary file is removed after each kind of failure.
    EXPECT_EQ(test_files::listing(path.parent_path()), "model-catalog.toml");
  }
  EXPECT_EQ(DeviceModelCatalog::load(path), old_catalog);
}

TEST_F(ModelCatalogFile, AnEmptyCatalogSavesAndReadsBackEmpty) {
  ASSERT_TRUE(DeviceModelCatalog{}.save(path));
  // An empty load is also what a rejected file gives, so the empty log is needed to show that the
  // saved text was accepted.
  testing::LogCapture log;
  EXPECT_EQ(DeviceModelCatalog::load(path), DeviceModelCatalog{});
  EXPECT_EQ(log.text(), "");
}

TEST(ModelCatalogRecord, RefusesWhatHoldsNoModelAndChangesNothing) {
  struct Case {
    const char* name;
    std::string backend;
    std::string workspace;
    std::vector<kesh::ModelInfo> models;
  };
  const std::vector<Case> cases = {
      {"no models", "pi", "w", {}},
      {"blank backend", " \t", "w", {info("m")}},
      {"blank workspace", "pi", "\u3000", {info("m")}},
      {"only blank ids", "pi", "w", {info(""), info("  ", "shown")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceModelCatalog catalog;
    // An entry under another workspace makes the comparison below meaningful, since a refused call
    // that cleared the catalog would be noticed.
    ASSERT_TRUE(catalog.record("pi", "other", std::vector{info("kept")}));
    const DeviceModelCatalog before = catalog;
    EXPECT_FALSE(catalog.record(c.backend, c.workspace, c.models));
    EXPECT_EQ(catalog, before);
  }
}

TEST(ModelCatalogRecord, ReplacesTheListUnlessItIsEqual) {
  DeviceModelCatalog catalog;
  // Of the four models, the one with a blank id is dropped and three remain. The keys are trimmed
  // to "pi" and "w", but the id " b " keeps its spaces and the duplicate "a" stays.
  const std::vector first{info("a", "A", "p"), info(" b "), info(" "), info("a", "A", "p")};
  EXPECT_TRUE(catalog.record(" pi ", " w ", first));
  ASSERT_EQ(catalog.by_backend.count("pi"), 1u);
  EXPECT_EQ(catalog.by_backend.at("pi").at("w"),
            (std::vector<StoredModel>{{"a", "A", "p"}, {" b ", "", ""}, {"a", "A", "p"}}));

  // False means nothing changed. The comparison is made on the list after blank ids are dropped,
  // so giving the blank entry or leaving it out makes no difference.
  EXPECT_FALSE(catalog.record("pi", "w", first));  // same after dropping blanks
  EXPECT_FALSE(catalog.record("pi", "w", std::vector{info("a", "A", "p"), info(" b "), info("a", "A", "p")}));
  struct Case {
    const char* name;
    std::vector<kesh::ModelInfo> models;
  };
  // The rows build on one another: each list is compared with the one recorded by the row before
  // it and differs from that in one respect. Reordering or removing a row can therefore change
  // what the next one tests.
  const std::vector<Case> changes = {
      {"new order", {info(" b "), info("a", "A", "p"), info("a", "A", "p")}},
      {"other display name", {info(" b "), info("a", "a", "p"), info("a", "A", "p")}},
      {"other provider", {info(" b "), info("a", "a", "P"), info("a", "A", "p")}},
      {"id trimmed differently", {info("b"), info("a", "a", "P"), info("a", "A", "p")}},
      {"shorter", {info("b")}},
  };
  for (const Case& c : changes) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(catalog.record("pi", "w", c.models));
    EXPECT_EQ(ids(catalog.models_for("pi", "w")), ids(c.models));
  }
}

TEST(ModelCatalogLookup, TrimsTheKeysItIsGiven) {
  DeviceModelCatalog catalog;
  // Keys are trimmed both when recording and when looking up, so padding on either side still
  // leads to the same entry.
  ASSERT_TRUE(catalog.record("  pi", "w  ", std::vector{info("padded")}));
  ASSERT_TRUE(catalog.record("pi", "bare", std::vector{info("bare")}));
  EXPECT_EQ(ids(catalog.models_for("pi", "w")), std::vector<std::string>{"padded"});
  EXPECT_EQ(ids(catalog.models_for(" pi\n", "\tbare ")), std::vector<std::string>{"bare"});
  EXPECT_EQ(ids(catalog.models_for_or_any(" pi ", " bare ")), std::vector<std::string>{"bare"});
}

TEST(ModelCatalogLookup, CopiesAllThreeNames) {
  DeviceModelCatalog catalog;
  // Only the keys are trimmed. The three texts of a model come back with their spaces, even though
  // an id is checked for being blank.
  ASSERT_TRUE(catalog.record("pi", "w", std::vector{info(" id ", " Shown ", " prov ")}));
  const auto models = catalog.models_for("pi", "w");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0], info(" id ", " Shown ", " prov "));
}

TEST(ModelCatalogLookup, FallsBackToTheSmallestWorkspaceOfTheSameBackendOnly) {
  DeviceModelCatalog catalog;
  ASSERT_TRUE(catalog.record("pi", "/b", std::vector{info("from-b")}));
  // "/a" is recorded after "/b" but sorts first, so the fallback to "from-a" shows that key order
  // decides, not the order of recording.
  ASSERT_TRUE(catalog.record("pi", "/a", std::vector{info("from-a")}));
  ASSERT_TRUE(catalog.record("other", "/x", std::vector{info("from-other")}));
  struct Case {
    const char* backend;
    const char* workspace;
    std::vector<std::string> models_for;
    std::vector<std::string> models_for_or_any;
  };
  // models_for() gives an empty list for an unknown workspace, while models_for_or_any() takes the
  // smallest one. An unknown backend gives nothing in either, even for "/x", which exists under
  // "other".
  const Case cases[] = {
      {"pi", "/b", {"from-b"}, {"from-b"}},
      {"pi", "/unknown", {}, {"from-a"}},
      {"missing", "/b", {}, {}},
      {"missing", "/x", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.backend) + " " + c.workspace);
    EXPECT_EQ(ids(catalog.models_for(c.backend, c.workspace)), c.models_for);
    EXPECT_EQ(ids(catalog.models_for_or_any(c.backend, c.workspace)), c.models_for_or_any);
  }
  // A backend entry without workspaces (possible only when built by hand).
  catalog.by_backend["bare"];
  // There is no smallest workspace to fall back to here, so the lookup has to check for an empty
  // map before taking its first entry.
  EXPECT_TRUE(catalog.models_for_or_any("bare", "/a").empty());
}

}  // namespace
}  // namespace keshd::workspace::model_catalog
