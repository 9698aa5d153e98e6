// The durable MQTT store over real files: what opening repairs, admission
// and its duplicates, acknowledgements, dead letters and their caps, the
// outbox, hostile files where a log belongs, and a kill -9 in the middle of
// moving items to the dead letters.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/log_capture.hpp"
#include "mqtt/durable_queue/store.hpp"
#include "quorval/types/text.hpp"

namespace fs = std::filesystem;
using namespace keshd::mqtt::durable_queue;
using quorval::transport::IncomingFrame;

namespace {

// A file that can't be opened reads as an empty string, the same as an empty file. The open tests
// rely on this when they compare a log that was never written with "".
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Parent folders are made first, so a test can call this before the store's folder exists. An
// existing file is replaced, never appended to.
void spit(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// lstat looks at the path itself and not at what a symlink points to. A missing path gives 0, so
// comparing with a real mode also proves that the file is there.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

IncomingFrame frame(std::string topic, std::string payload, bool retained = false) {
  return IncomingFrame{std::move(topic), std::vector<std::uint8_t>(payload.begin(), payload.end()), retained};
}

// The retained flag is fixed to false here; a test that expects a retained item builds the
// DurableInbound itself.
DurableInbound inbound(std::string topic, std::string payload, std::optional<std::string> id = std::nullopt) {
  return DurableInbound{std::move(topic), std::move(payload), false, std::move(id)};
}

// The expected line comes from the store's own encoder. These tests therefore pin which records
// are written, with which ids and in what order, not the text of an encoded item.
std::string put(std::uint64_t id, const DurableInbound& item) {
  return put_line(id, encode_item(item).value()) + "\n";
}
std::string put(std::uint64_t id, const DurableDeadLetter& item) {
  return put_line(id, encode_item(item).value()) + "\n";
}
std::string ack(std::uint64_t id) {
  return ack_line(id) + "\n";
}
// The dedup records are spelled out by hand, so their exact bytes are pinned. The key goes in
// without JSON escaping: a key with a quote or a backslash would make a broken line.
std::string insert(const std::string& key) {
  return "{\"Insert\":{\"key\":\"" + key + "\"}}\n";
}
std::string remove(const std::string& key) {
  return "{\"Remove\":{\"key\":\"" + key + "\"}}\n";
}

// Gives each test its own folder, named after the process and the test, so parallel runs don't
// meet. SetUp only computes dir_: neither "state" nor "mqtt" exists until spit, the store or the
// test itself creates them.
class DurableStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("dstore-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died can leave a folder behind, and process ids are reused, so old files are
    // cleared before the test too.
    fs::remove_all(root_);
    dir_ = root_ / "state" / "mqtt";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path inbox_log() const { return dir_ / "inbox.log"; }
  fs::path outbox_log() const { return dir_ / "outbox.log"; }
  fs::path dead_log() const { return dir_ / "dead-letter.log"; }
  fs::path dedup_log() const { return dir_ / "inbox-dedup.log"; }

  // Throws instead of asserting, because gtest's fatal assertions need a function that returns
  // void. In "store = open()" the new store is opened completely before the old object is
  // replaced, so both exist on the same files for a moment.
  DurableMqttStore open() {
    auto store = DurableMqttStore::open_at(dir_);
    if (!store) throw std::runtime_error("open failed: " + store.error().message);
    return std::move(*store);
  }

  // Every file of the folder with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    // Only regular files are read: opening a fifo for reading would block until a writer came.
    for (const auto& entry : fs::directory_iterator(dir_))
      out[entry.path().filename().string()] = entry.is_regular_file() ? slurp(entry.path()) : "<not a file>";
    return out;
  }

  // Everything a test makes lies under root_, including files outside the store's own folder, so
  // removing it cleans up all of it.
  fs::path root_;
  fs::path dir_;
};

// Works out from the pending items what the dedup keys have to be. Items without a message id have
// no key and are skipped.
std::set<std::string> pending_keys(const DurableMqttStore& store) {
  std::set<std::string> keys;
  for (const auto& [id, item] : store.inbox().values())
    if (item.message_id) keys.insert(dedup_key(item.topic, *item.message_id));
  return keys;
}

TEST_F(DurableStoreTest, FirstOpenMakesAnOwnerOnlyFolderAndFilesAppearWithTheirFirstRecord) {
  auto store = open();
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(dir_.parent_path()), 0700u);
  EXPECT_TRUE(files().empty());
  // The sizes are unsigned, so the sum is 0 only if all three are 0.
  EXPECT_EQ(store.inbox().size() + store.outbox().size() + store.dead_letters().size(), 0u);

  // Each log counts its own ids from 1, which is why the first publication and the first dead
  // letter below also get id 1.
  ASSERT_EQ(store.enqueue_inbound(frame("a/b", "hi"), "m-42").value(), 1u);
  EXPECT_EQ(slurp(dedup_log()), insert("a/b:m-42"));
  ASSERT_EQ(
      store.enqueue_publish(DurablePublish{"a/c", "{}", true, StoredDelivery::AtLeastOnce, "ev-1"}).value(),
      1u);
  ASSERT_TRUE(store.dead_letter_inbound(1, "handler failed"));
  // Logs grow by appending: the handled key stays in the file as an Insert followed by a Remove,
  // and the inbox likewise keeps its put and adds an ack.
  EXPECT_EQ(slurp(dedup_log()), insert("a/b:m-42") + remove("a/b:m-42"));
  EXPECT_EQ(slurp(inbox_log()), put(1, inbound("a/b", "hi", "m-42")) + ack(1));
  EXPECT_EQ(slurp(dead_log()), put(1, DurableDeadLetter{inbound("a/b", "hi", "m-42"), "handler failed"}));
  // All four logs have had a record by now, so all must exist. mode_of gives 0 for a missing one,
  // which fails here as well.
  for (const auto& name : {"inbox.log", "outbox.log", "dead-letter.log", "inbox-dedup.log"})
    EXPECT_EQ(mode_of(dir_ / name), 0600u) << name;
}

TEST_F(DurableStoreTest, OpenFailsWhenTheFolderIsAFile) {
  // Makes an empty file at the very path where the store wants its folder.
  spit(dir_, "");
  auto store = DurableMqttStore::open_at(dir_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, std::make_error_code(std::errc::not_a_directory));
}

TEST_F(DurableStoreTest, AdmissionRefusesOnlyCopiesOfPendingItems) {
  auto store = open();
  ASSERT_EQ(store.enqueue_inbound(frame("a/b", "x"), "m-1").value(), 1u);
  // A copy of all names and bytes, so a new file or one more line in any log shows up as a
  // difference.
  auto before = files();
  // Same topic and message id while the first is pending: a duplicate,
  // whatever the payload, and nothing is written.
  EXPECT_EQ(store.enqueue_inbound(frame("a/b", "other", true), "m-1").value(), std::nullopt);
  EXPECT_EQ(files(), before);
  // The key holds the topic.
  EXPECT_EQ(store.enqueue_inbound(frame("a/c", "x"), "m-1").value(), 2u);
  // Without a message id nothing is a duplicate, and the dedup log is not touched.
  before = files();
  EXPECT_EQ(store.enqueue_inbound(frame("a/b", "x"), std::nullopt).value(), 3u);
  EXPECT_EQ(store.enqueue_inbound(frame("a/b", "x"), std::nullopt).value(), 4u);
  // Only the dedup log is compared, since the two admitted items do add lines to the inbox log.
  EXPECT_EQ(slurp(dedup_log()), before["inbox-dedup.log"]);
  EXPECT_EQ(store.dedup().keys(), (std::set<std::string>{"a/b:m-1", "a/c:m-1"}));

  // Across a reopen the same copy is still refused.
  store = open();
  EXPECT_EQ(store.enqueue_inbound(frame("a/b", "x"), "m-1").value(), std::nullopt);
  // Once handled, a redelivery is admitted again under a new id.
  ASSERT_TRUE(store.ack_inbound(1));
  // The ack drops the key together with the item; a key that stayed would make the redelivery
  // below look like a copy.
  EXPECT_EQ(store.dedup().keys(), (std::set<std::string>{"a/c:m-1"}));
  // Id 5 and not 1: ids go on from the highest one used, also after a reopen, and an acknowledged
  // id is not handed out again.
  EXPECT_EQ(store.enqueue_inbound(frame("a/b", "x", true), "m-1").value(), 5u);
  EXPECT_EQ(store.inbox().values().at(5), (DurableInbound{"a/b", "x", true, "m-1"}));
  // Items 2 to 5 are pending, each with a topic of 3 bytes and a payload of 1, so 4 * 4 = 16. The
  // message ids are not counted here.
  EXPECT_EQ(store.inbox_bytes(), 3u + 1 + 3 + 1 + 3 + 1 + 3 + 1);
}

TEST_F(DurableStoreTest, OpenRepairsWhatACrashLeft) {
  // The first and third items have a message id and so a dedup key. The second has none, so it
  // must never add a key to the repaired dedup log.
  const auto i1 = inbound("a/b", "p1", "m-1");
  const auto i2 = inbound("a/c", "p2");
  const auto i3 = inbound("a/d", "p3", "m-3");
  // The first texts are the files before the open, the rest is what must hold after it. The inbox
  // log decides what is pending; the dedup log is brought in line with it.
  struct Case {
    std::string name;
    std::string inbox;
    std::string dead;
    std::string dedup;
    std::vector<std::uint64_t> pending;
    std::set<std::string> keys;
    // Compared as bytes, not just as keys, to tell a rewritten log from one left alone. Bare keys
    // that match the pending items stay as they are; with one stale key among them the whole log
    // is written anew as Insert records.
    std::string dedup_after;
    std::string inbox_after;  // empty: unchanged
  };
  // The start of a record with no newline, as an append cut short would leave it.
  const std::string torn = "{\"Insert\":{\"ke";
  // In the dead letter case, items 1 and 2 are already stored as dead letters but still pending,
  // so the open must append ack(1) and ack(2) to the inbox log and drop the key a/b:m-1. Item 3
  // has no dead letter and stays with its key.
  const std::vector<Case> cases = {
      {"inbox put before the dedup insert",
       put(1, i1) + put(2, i2),
       "",
       "",
       {1, 2},
       {"a/b:m-1"},
       insert("a/b:m-1"),
       ""},
      {"inbox ack before the dedup remove",
       put(1, i1) + ack(1) + put(2, i3),
       "",
       insert("a/b:m-1") + insert("a/d:m-3"),
       {2},
       {"a/d:m-3"},
       insert("a/d:m-3"),
       ""},
      {"dead letter stored before the inbox ack",
       put(1, i1) + put(2, i2) + put(3, i3),
       put(1, DurableDeadLetter{i1, "r"}) + put(2, DurableDeadLetter{i2, "r"}),
       insert("a/b:m-1") + insert("a/d:m-3"),
       {3},
       {"a/d:m-3"},
       insert("a/d:m-3"),
       put(1, i1) + put(2, i2) + put(3, i3) + ack(1) + ack(2)},
      {"torn dedup tail", put(1, i1), "", insert("a/b:m-1") + torn, {1}, {"a/b:m-1"}, insert("a/b:m-1"), ""},
      {"torn dedup tail, key missing",
       put(1, i1) + put(2, i3),
       "",
       insert("a/b:m-1") + torn,
       {1, 2},
       {"a/b:m-1", "a/d:m-3"},
       insert("a/b:m-1") + insert("a/d:m-3"),
       ""},
      {"bare keys that match", put(1, i1), "", "\"a/b:m-1\"\n", {1}, {"a/b:m-1"}, "\"a/b:m-1\"\n", ""},
      {"bare keys that differ",
       put(1, i1),
       "",
       "\"a/b:m-1\"\n\"old:k\"\n",
       {1},
       {"a/b:m-1"},
       insert("a/b:m-1"),
       ""},
      {"removes, blank lines and CR LF",
       put(1, i1),
       "",
       insert("x") + "\r\n" + remove("x") + "  \n" + insert("a/b:m-1"),
       {1},
       {"a/b:m-1"},
       insert("x") + "\r\n" + remove("x") + "  \n" + insert("a/b:m-1"),
       ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // An empty text means that the file is absent, not that it exists with no bytes.
    if (!c.inbox.empty()) spit(inbox_log(), c.inbox);
    if (!c.dead.empty()) spit(dead_log(), c.dead);
    if (!c.dedup.empty()) spit(dedup_log(), c.dedup);
    // Set up before the open, because the warning about a torn record is logged during it.
    keshd::testing::LogCapture log;
    auto store = DurableMqttStore::open_at(dir_);
    ASSERT_TRUE(store) << c.name << ": " << store.error().message;
    std::vector<std::uint64_t> pending;
    for (const auto& [id, item] : store->inbox().values())
      pending.push_back(id);
    EXPECT_EQ(pending, c.pending) << c.name;
    EXPECT_EQ(store->dedup().keys(), c.keys) << c.name;
    EXPECT_EQ(slurp(dedup_log()), c.dedup_after) << c.name;
    EXPECT_EQ(slurp(inbox_log()), c.inbox_after.empty() ? c.inbox : c.inbox_after) << c.name;
    EXPECT_EQ(slurp(dead_log()), c.dead) << c.name;
    // The counters start at 0 even where the open itself added acks or rewrote the dedup log, so
    // repairs are not counted as appends.
    EXPECT_EQ(store->inbox().appended(), 0u) << c.name;
    EXPECT_EQ(store->dedup().appended(), 0u) << c.name;
    EXPECT_EQ(log.count("ignoring torn final MQTT dedup record"), c.dedup.ends_with(torn) ? 1 : 0) << c.name;
    if (c.dedup.ends_with(torn)) {
      EXPECT_NE(log.text().find("path=" + dedup_log().string()), std::string::npos) << log.text();
    }
    // What was repaired opens again unchanged.
    const auto repaired = files();
    // The first store is still alive at this point, so a second open of the same folder has to
    // work beside it.
    ASSERT_TRUE(DurableMqttStore::open_at(dir_)) << c.name;
    EXPECT_EQ(files(), repaired) << c.name;
  }
}

TEST_F(DurableStoreTest, DamagedDedupLinesRefuseTheOpen) {
  // In each text the bad line is followed by another line. Only a broken last line counts as a
  // torn write and is cut; damage before that must refuse the open. The lines cover a key of the
  // wrong type, a repeated field, two operations in one record, an unknown operation and a bare
  // value that is no string.
  const std::string cases[] = {
      "{\"Insert\":{\"key\":1}}\n" + insert("a"),
      "{\"Insert\":{\"key\":\"a\",\"key\":\"b\"}}\n" + insert("a"),
      "{\"Insert\":{\"key\":\"a\"},\"Remove\":{\"key\":\"a\"}}\n" + insert("a"),
      "{\"Add\":{\"key\":\"a\"}}\n" + insert("a"),
      "{\"Insert\":{\"ke\n\n",  // broken, then an empty line: not last
      "7\n" + insert("a"),
  };
  for (const auto& text : cases) {
    fs::remove_all(dir_);
    spit(dedup_log(), text);
    auto store = DurableMqttStore::open_at(dir_);
    ASSERT_FALSE(store) << text;
    EXPECT_EQ(store.error().kind, ErrorKind::InvalidData);
    const std::string& message = store.error().message;
    EXPECT_TRUE(message.starts_with("malformed durable MQTT dedup record at line 1: ")) << message;
    // Both decoders' descriptions: the record's, then the bare key's.
    EXPECT_NE(message.find("; ", std::string("malformed durable MQTT dedup record at line 1: ").size()),
              std::string::npos)
        << message;
    // A refused open must leave the damaged log byte for byte as it was found.
    EXPECT_EQ(slurp(dedup_log()), text);
  }
}

// What the daemon's start opens: a damaged inbox line nested far past the
// limit refuses the open as malformed, and a dedup log whose last line was
// torn inside a character is cut like any other torn tail.
TEST_F(DurableStoreTest, OpenSurvivesDeepNestingAndTornCharacters) {
  const std::size_t depth = 100'000;
  // The brackets balance and the line ends with a newline, so it is not a torn write, and the ack
  // after it keeps it from being the last line.
  const std::string deep =
      "{\"Put\":{\"id\":1,\"item\":" + std::string(depth, '[') + std::string(depth, ']') + "}}\n";
  spit(inbox_log(), deep + ack(1));
  auto refused = DurableMqttStore::open_at(dir_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("malformed durable queue record at line 1: "))
      << refused.error().message;

  fs::remove_all(dir_);
  const std::string key = "a/b:m-\xc3\xa9";
  spit(inbox_log(), put(1, inbound("a/b", "p", "m-\xc3\xa9")));
  const std::string whole = insert(key);
  // The character is the two bytes C3 A9. Cutting before A9 leaves a second record that ends in a
  // lone C3, which is not valid UTF-8, so the tail must be dropped without first being decodable
  // as text.
  spit(dedup_log(), whole + whole.substr(0, whole.find('\xa9')));
  keshd::testing::LogCapture log;
  auto store = DurableMqttStore::open_at(dir_);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(store->dedup().keys(), std::set<std::string>{key});
  EXPECT_EQ(slurp(dedup_log()), whole);
  EXPECT_EQ(log.count("ignoring torn final MQTT dedup record"), 1) << log.text();
}

TEST_F(DurableStoreTest, UnknownIdsAreSuccessesThatWriteNothing) {
  auto store = open();
  ASSERT_TRUE(store.enqueue_inbound(frame("a/b", "x"), "m"));
  ASSERT_TRUE(
      store.enqueue_publish(DurablePublish{"a/c", "y", false, StoredDelivery::AtLeastOnce, std::nullopt}));
  const auto before = files();
  // Id 99 was never given out. An ack that is repeated or comes late must not turn into an error,
  // nor leave a record for an item that doesn't exist.
  EXPECT_TRUE(store.ack_inbound(99));
  EXPECT_TRUE(store.ack_publish(99));
  EXPECT_TRUE(store.dead_letter_inbound(99, "r"));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(store.inbox().size(), 1u);
  EXPECT_EQ(store.outbox().size(), 1u);
}

TEST_F(DurableStoreTest, OutboxKeepsOrderAndIdentityAcrossReopen) {
  auto store = open();
  // The first and third publications carry no event id and must be given one when stored; the
  // second brings its own, which must be kept.
  const DurablePublish p1{"a/1", "x", true, StoredDelivery::AtLeastOnce, std::nullopt};
  const DurablePublish p2{"a/2", "yy", false, StoredDelivery::ExactlyOnce, "ev-2"};
  const DurablePublish p3{"a/3", "", false, StoredDelivery::AtLeastOnce, std::nullopt};
  ASSERT_EQ(store.enqueue_publish(p1).value(), 1u);
  ASSERT_EQ(store.enqueue_publish(p2).value(), 2u);
  ASSERT_EQ(store.enqueue_publish(p3).value(), 3u);
  // The version digit must be 4 and the variant digit one of 8, 9, a or b, as in a random UUID.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto& stored = store.outbox().values();
  ASSERT_TRUE(stored.at(1).event_id && std::regex_match(*stored.at(1).event_id, uuid_v4))
      << *stored.at(1).event_id;
  ASSERT_TRUE(stored.at(3).event_id && std::regex_match(*stored.at(3).event_id, uuid_v4));
  EXPECT_NE(stored.at(1).event_id, stored.at(3).event_id);
  EXPECT_EQ(stored.at(2), p2);
  // Topic and payload bytes only: 3+1, 3+2 and 3+0. The event ids add nothing.
  EXPECT_EQ(store.outbox_bytes(), 4u + 5 + 3);

  ASSERT_TRUE(store.ack_publish(2));
  // A copy, not a reference, because the store it comes from is replaced on the next line.
  const auto kept = store.outbox().values();
  store = open();
  // Equal values include the generated event ids: they were written to the log and are not made
  // anew at open, so a publication sent again after a restart keeps its identity.
  EXPECT_EQ(store.outbox().values(), kept);
  std::vector<std::uint64_t> order;
  for (const auto& [id, item] : store.outbox().values())
    order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(store.enqueue_publish(p2).value(), 4u);
  EXPECT_EQ(store.outbox_bytes(), 4u + 3 + 5);
}

// A reason of up to 4,096 bytes is kept whole. A longer one is cut to at most 4,093 bytes plus
// three dots, moving back to the start of a character if the cut would fall inside it. For the
// four-byte character at offset 4,091, the cut at 4,093 lands two bytes in, so 4,091 bytes remain.
TEST(DeadLetterReason, IsCutAtACharacterBoundary) {
  struct Case {
    std::string reason;
    std::string expect;
  };
  const std::string a4093(4093, 'a');
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(4097, 'a'), a4093 + "..."},
      {std::string(5000, 'a'), a4093 + "..."},
      // A two-byte character over byte 4,093 is dropped whole.
      {std::string(4092, 'a') + "\xc3\xa9" + std::string(1000, 'b'), std::string(4092, 'a') + "..."},
      // A character that starts at byte 4,093 is the first one left out.
      {a4093 + "\xe2\x82\xac" + std::string(1000, 'b'), a4093 + "..."},
      {std::string(4091, 'a') + "\xf0\x9f\x98\x80" + std::string(1000, 'b'), std::string(4091, 'a') + "..."},
  };
  for (const auto& c : cases) {
    const auto cut = cut_dead_letter_reason(c.reason);
    EXPECT_EQ(cut, c.expect) << c.reason.size();
    EXPECT_LE(cut.size(), kMaxReasonBytes);
    EXPECT_TRUE(quorval::types::text::is_valid_utf8(cut));
  }
}

TEST_F(DurableStoreTest, DeadLetteringMovesTheItemWithItsReason) {
  auto store = open();
  ASSERT_EQ(store.enqueue_inbound(frame("a/b", "p"), "m-1").value(), 1u);
  ASSERT_EQ(store.enqueue_inbound(frame("a/x", "same"), std::nullopt).value(), 2u);
  ASSERT_EQ(store.enqueue_inbound(frame("a/x", "same"), std::nullopt).value(), 3u);
  ASSERT_EQ(store.enqueue_inbound(frame("a/y", "kept"), std::nullopt).value(), 4u);
  const std::string long_reason(5000, 'r');
  ASSERT_TRUE(store.dead_letter_inbound(1, long_reason));
  // Two pending copies equal in every field: one dead letter for both.
  ASSERT_TRUE(store.dead_letter_inbound(2, "first"));
  ASSERT_TRUE(store.dead_letter_inbound(3, "second"));

  // The first pass checks the live store, the second one reopened from the files, so the state in
  // memory and the logs must agree.
  for (int pass = 0; pass < 2; ++pass, store = open()) {
    std::vector<std::uint64_t> pending;
    for (const auto& [id, item] : store.inbox().values())
      pending.push_back(id);
    EXPECT_EQ(pending, (std::vector<std::uint64_t>{4}));
    EXPECT_TRUE(store.dedup().keys().empty());
    ASSERT_EQ(store.dead_letters().size(), 2u);
    EXPECT_EQ(store.dead_letters().values().at(1),
              (DurableDeadLetter{inbound("a/b", "p", "m-1"), std::string(4093, 'r') + "..."}));
    // The reason of the first call stays. The second call finds an equal item already
    // dead-lettered, adds no record and only takes its copy out of the inbox.
    EXPECT_EQ(store.dead_letters().values().at(2), (DurableDeadLetter{inbound("a/x", "same"), "first"}));
  }
}

TEST_F(DurableStoreTest, TheOldestDeadLetterGivesWayAtTheCountCap) {
  // The dead-letter log is filled exactly to the cap, so the open has nothing to evict and the
  // next letter is the first one too many.
  std::string dead;
  for (std::uint64_t id = 1; id <= kMaxDeadLetters; ++id)
    dead += put(id, DurableDeadLetter{inbound("d", std::to_string(id)), "r"});
  spit(dead_log(), dead);
  spit(inbox_log(), put(1, inbound("new", "n")));
  auto store = open();
  // Captured only after the open, so the exact comparison below sees just what the move logs.
  keshd::testing::LogCapture log;
  ASSERT_TRUE(store.dead_letter_inbound(1, "r"));
  EXPECT_EQ(store.dead_letters().size(), kMaxDeadLetters);
  EXPECT_EQ(store.dead_letters().values().begin()->first, 2u);
  EXPECT_EQ(store.dead_letters().values().rbegin()->second.inbound, inbound("new", "n"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning evicted oldest MQTT dead-letter item oldest_id=1 "
                                                   "max_entries=1024 max_bytes=16777216"}));
  // The eviction must be in the log too: if it happened only in memory, letter 1 would come back
  // here.
  EXPECT_EQ(open().dead_letters().size(), kMaxDeadLetters);
}

TEST_F(DurableStoreTest, TheOldestDeadLettersGiveWayAtTheByteCap) {
  // Message ids and reasons count: 8,000,000 bytes each in the first two,
  // so the third (1,000,000 payload bytes) evicts exactly the first.
  const std::string big(8'000'000, 'q');
  // The stored letters hold 8,000,000 + 8,000,000 + 7 bytes, under the cap of 16,777,216. The new
  // one adds 1,000,002 and makes 17,000,009; without the first, 9,000,009 remain. If message ids
  // or reasons were not counted, the total would stay under the cap and nothing would be evicted.
  spit(dead_log(), put(1, DurableDeadLetter{inbound("", "", big), ""}) +
                       put(2, DurableDeadLetter{inbound("", ""), big}) +
                       put(3, DurableDeadLetter{inbound("s", "small"), "r"}));
  spit(inbox_log(), put(1, inbound("t", std::string(1'000'000, 'x'))));
  auto store = open();
  keshd::testing::LogCapture log;
  ASSERT_TRUE(store.dead_letter_inbound(1, "r"));
  std::vector<std::uint64_t> kept;
  for (const auto& [id, item] : store.dead_letters().values())
    kept.push_back(id);
  // The new letter gets id 4. Eviction stops as soon as the rest fits, so letter 2 stays although
  // it is just as large as the first.
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(log.count("evicted oldest MQTT dead-letter item oldest_id=1 "), 1);
  EXPECT_EQ(log.lines().size(), 1u) << log.text();
}

TEST(InboxLimits, AdmitsUpToTheCountAndByteLimits) {
  constexpr std::uint64_t max = kInboxMaxBytes;
  struct Case {
    std::size_t items;
    std::uint64_t bytes;
    std::uint64_t incoming;
    bool admitted;
  };
  // The columns are items pending, bytes pending and bytes coming in. An inbox at either limit
  // refuses even an empty item, while one item may fill an empty inbox exactly. The row with max +
  // 5 pending is there because max minus pending would wrap to a huge number in unsigned
  // arithmetic and let the item in.
  const Case cases[] = {
      {0, 0, 0, true},        {4095, 0, 10, true},    {4096, 0, 0, false},     {0, max - 1, 1, true},
      {0, max - 1, 2, false}, {0, max - 1, 0, true},  {0, max, 0, false},      {0, 0, max, true},
      {0, 0, max + 1, false}, {0, max + 5, 0, false}, {0, 10, max - 10, true}, {0, 10, max - 9, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inbox_admits(c.items, c.bytes, c.incoming), c.admitted)
        << c.items << " " << c.bytes << " " << c.incoming;
}

TEST_F(DurableStoreTest, AFullInboxTellsWhenItHasDrained) {
  std::string lines;
  // Each item is 2 bytes, one of topic and one of payload, so the inbox is full by count long
  // before the byte limit matters.
  for (std::uint64_t id = 1; id <= kInboxCapacity; ++id)
    lines += put(id, inbound("t", "p"));
  spit(inbox_log(), lines);
  auto store = open();
  EXPECT_EQ(store.inbox_bytes(), 2 * kInboxCapacity);
  EXPECT_FALSE(store.inbox_has_room(0));
  ASSERT_TRUE(store.ack_inbound(7));
  EXPECT_TRUE(store.inbox_has_room(0));
  // One item is gone, so 2 * (kInboxCapacity - 1) bytes are pending. What is left up to the byte
  // limit must fit exactly, and one byte more must not.
  EXPECT_TRUE(store.inbox_has_room(kInboxMaxBytes - 2 * (kInboxCapacity - 1)));
  EXPECT_FALSE(store.inbox_has_room(kInboxMaxBytes - 2 * (kInboxCapacity - 1) + 1));
}

TEST_F(DurableStoreTest, HostileFilesWhereALogBelongs) {
  // Lies outside the store's folder, so a write through the symlink would show up here.
  const fs::path target = root_ / "elsewhere";
  struct Kind {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  // A fifo is the case that could hang: a plain open for reading or writing waits for the other
  // end, and no one opens it here.
  const Kind kinds[] = {
      {"directory", [](const fs::path& at) { fs::create_directory(at); }},
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"symlink",
       [&](const fs::path& at) {
         spit(target, "");
         fs::create_symlink(target, at);
       }},
  };
  for (const auto& kind : kinds) {
    for (const std::string log : {"inbox.log", "outbox.log", "dead-letter.log", "inbox-dedup.log"}) {
      const std::string name = kind.name + " at " + log;
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      kind.make(dir_ / log);
      // The open succeeds for all kinds and all four logs. Only the first write to the log in
      // question fails, and the other logs stay usable.
      auto store = DurableMqttStore::open_at(dir_);
      ASSERT_TRUE(store) << name << ": " << store.error().message;
      if (log == "inbox.log") {
        EXPECT_FALSE(store->enqueue_inbound(frame("t", "x"), std::nullopt)) << name;
        // The item must not be in memory when its record could not be written, or it would be lost
        // at the next restart after seeming accepted.
        EXPECT_EQ(store->inbox().size(), 0u) << name;
      } else if (log == "outbox.log") {
        EXPECT_FALSE(
            store->enqueue_publish(DurablePublish{"t", "x", false, StoredDelivery::AtLeastOnce, "e"}))
            << name;
        EXPECT_EQ(store->outbox().size(), 0u) << name;
      } else if (log == "dead-letter.log") {
        ASSERT_TRUE(store->enqueue_inbound(frame("t", "x"), std::nullopt)) << name;
        // The dead letter is written before the inbox ack, so when that write fails the item is
        // still pending and not lost.
        EXPECT_FALSE(store->dead_letter_inbound(1, "r")) << name;
        EXPECT_EQ(store->inbox().size(), 1u) << name;
        EXPECT_EQ(store->dead_letters().size(), 0u) << name;
      } else {
        // The inbox write came first: the publication is admitted although
        // the call failed, and a redelivery is still seen as a copy.
        EXPECT_FALSE(store->enqueue_inbound(frame("t", "x"), "m")) << name;
        EXPECT_EQ(store->inbox().size(), 1u) << name;
        EXPECT_EQ(store->enqueue_inbound(frame("t", "x"), "m").value(), std::nullopt) << name;
      }
      if (kind.name == "symlink") {
        EXPECT_EQ(slurp(target), "") << name;
      }
    }
  }
}

// A child moves inbox items to the dead letters one by one, telling the
// parent each id it finished, and is killed at some point of that. After
// reopening, every item is in exactly one place, every finished id is a dead
// letter, and the dedup keys are those of the pending items.
TEST_F(DurableStoreTest, KillDuringDeadLetteringLosesAndDuplicatesNothing) {
  // Far below the dead-letter cap of 1,024 entries and, at about 300 bytes an item, below its byte
  // cap too. No eviction can take a letter away and upset the counts at the end.
  constexpr std::uint64_t kItems = 300;
  // An item follows entirely from its id, so after the kill each dead letter can be compared in
  // full with what it must have been.
  const auto item = [](std::uint64_t id) {
    return inbound("t/" + std::to_string(id % 7), std::to_string(id) + std::string(300, 'p'),
                   "m-" + std::to_string(id));
  };
  std::string lines;
  for (std::uint64_t id = 1; id <= kItems; ++id)
    lines += put(id, item(id));
  spit(inbox_log(), lines);
  // This open finds no dedup log and builds all 300 keys from the inbox. The temporary store is
  // gone before the fork, so the child opens its own.
  ASSERT_EQ(open().dedup().keys().size(), kItems);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto store = DurableMqttStore::open_at(dir_);
    // The child leaves by _exit on every path. Returning from the test body would run the
    // fixture's TearDown in the child and delete the files that the parent is about to check.
    if (!store) ::_exit(1);
    for (std::uint64_t id = 1; id <= kItems; ++id) {
      if (!store->dead_letter_inbound(id, "reason " + std::to_string(id))) ::_exit(2);
      // The id is sent only after the move has returned, so each id the parent reads is a finished
      // one.
      if (::write(pipe_fds[1], &id, sizeof(id)) != sizeof(id)) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::uint64_t finished = 0;
  // Waiting for 40 ids makes sure that the child is well into its work when it is killed. Where
  // exactly the kill lands is left to chance.
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(::read(pipe_fds[0], &finished, sizeof(finished)), ssize_t(sizeof(finished)));
  ::kill(child, SIGKILL);
  // Waiting for the child's end also makes sure that nothing writes to the logs any more when the
  // parent reopens them.
  int status = 0;
  ::waitpid(child, &status, 0);
  std::uint64_t more = 0;
  // Collects the ids sent between the 40th and the kill; they rise, so the last is the highest.
  // The loop ends because the child is dead and the parent has closed its own write end, otherwise
  // read would wait forever.
  while (::read(pipe_fds[0], &more, sizeof(more)) == ssize_t(sizeof(more)))
    finished = more;
  ::close(pipe_fds[0]);

  auto store = open();
  std::map<std::uint64_t, int> dead_copies;
  for (const auto& [dead_id, dead] : store.dead_letters().values()) {
    // The message id is "m-" and the number, so dropping two characters gives back the item's id.
    const auto id = std::stoull(dead.inbound.message_id.value().substr(2));
    ++dead_copies[id];
    EXPECT_EQ(dead.inbound, item(id));
    EXPECT_EQ(dead.reason, "reason " + std::to_string(id));
  }
  for (std::uint64_t id = 1; id <= kItems; ++id) {
    const bool pending = store.inbox().values().contains(id);
    // An id with no dead letter counts as 0, so it must be pending. One copy means it must not be,
    // and two copies give -1, which fails either way.
    EXPECT_EQ(pending ? 1 : 0, 1 - dead_copies[id]) << "item " << id;
    // Ids after the last one reported are checked only for being in one place: the kill may fall
    // after a move but before its id was sent.
    if (id <= finished) {
      EXPECT_EQ(dead_copies[id], 1) << "finished item " << id;
    }
  }
  EXPECT_EQ(store.dedup().keys(), pending_keys(store));
  EXPECT_EQ(store.inbox().size() + store.dead_letters().size(), kItems);
}

}  // namespace
