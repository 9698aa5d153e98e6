/*
 * Checks the durable queue through the bytes of its log file: what add and ack append, how open
 * replays a log, which damage is refused or cut off, and when the log is compacted. Tests read the
 * file with slurp, plant contents with spit, and open queues on the same path. Opening a second
 * queue on a log shows what a restart would find, apart from what the first one holds in memory.
 * The size tests build their records with the queue's own put_line and encode_item, while the
 * format tests spell the lines out.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mqtt/durable_queue/queue.hpp"

namespace fs = std::filesystem;
using namespace keshd::mqtt::durable_queue;

namespace {

// A file that is missing or cannot be opened reads as an empty string, so a test that cares about
// existence has to ask the file system.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const fs::path& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a queue opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class DurableQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("dq-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, and a log left by an older run would be replayed as this
    // test's items.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // SetUp does not make the "mqtt" folder. Tests that plant a file create it first; in the others
  // the queue has to.
  fs::path log() const { return dir_ / "mqtt" / "inbox.log"; }
  fs::path dir_;
};

DurableInbound inbound(std::string topic, std::string payload, std::optional<std::string> id = std::nullopt) {
  return DurableInbound{std::move(topic), std::move(payload), false, std::move(id)};
}

TEST_F(DurableQueueTest, FileHoldsExactLinesAfterEachOperation) {
  auto queue = DurableQueue<DurableInbound>::open(log());
  ASSERT_TRUE(queue) << queue.error().message;
  // Opening alone writes nothing; the file appears with the first record.
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_EQ(queue->next_id(), 1u);

  ASSERT_EQ(queue->add(inbound("a/b", "hi", "m-42")).value(), 1u);
  std::string expect =
      "{\"Put\":{\"id\":1,\"item\":{\"topic\":\"a/b\",\"payload\":[104,105],\"retained\":false,"
      "\"message_id\":\"m-42\"}}}\n";
  EXPECT_EQ(slurp(log()), expect);
  // A quote, a backslash and a line feed in the topic. Records are separated by line feeds, so
  // this one must be written as an escape or it would split the record in two.
  ASSERT_EQ(queue->add(inbound("q\"\\\n", "")).value(), 2u);
  expect +=
      "{\"Put\":{\"id\":2,\"item\":{\"topic\":\"q\\\"\\\\\\n\",\"payload\":[],\"retained\":false,"
      "\"message_id\":null}}}\n";
  EXPECT_EQ(slurp(log()), expect);
  ASSERT_TRUE(queue->ack(1));
  expect += "{\"Ack\":{\"id\":1}}\n";
  EXPECT_EQ(slurp(log()), expect);
  ASSERT_TRUE(queue->ack(1));  // not pending: nothing written
  EXPECT_EQ(slurp(log()), expect);
  // Mode 0600 for the log and 0700 for its folder: payloads can be read from the file, so other
  // users are kept out.
  EXPECT_EQ((fs::status(log()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ((fs::status(log().parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);
}

TEST_F(DurableQueueTest, OtherItemKindsEncodeExactly) {
  const fs::path out_path = dir_ / "outbox.log";
  auto outbox = DurableQueue<DurablePublish>::open(out_path);
  ASSERT_TRUE(outbox);
  outbox->add(DurablePublish{"a/c", "{}", true, StoredDelivery::AtLeastOnce, "ev-1"}).value();
  // The byte 0xff is not valid UTF-8 and could not stand in a JSON string. As the number 255 in an
  // array it comes back unchanged, which the reopened queue shows.
  outbox->add(DurablePublish{"a/d", "\xff", false, StoredDelivery::ExactlyOnce, std::nullopt}).value();
  EXPECT_EQ(slurp(out_path),
            "{\"Put\":{\"id\":1,\"item\":{\"topic\":\"a/c\",\"payload\":[123,125],\"retain\":true,"
            "\"delivery\":\"AtLeastOnce\",\"event_id\":\"ev-1\"}}}\n"
            "{\"Put\":{\"id\":2,\"item\":{\"topic\":\"a/d\",\"payload\":[255],\"retain\":false,"
            "\"delivery\":\"ExactlyOnce\",\"event_id\":null}}}\n");
  auto reopened = DurableQueue<DurablePublish>::open(out_path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->values().at(2).payload, "\xff");

  const fs::path dl_path = dir_ / "dead-letter.log";
  auto dead = DurableQueue<DurableDeadLetter>::open(dl_path);
  ASSERT_TRUE(dead);
  // The inbound message is nested whole inside the item, so the dead letter keeps its topic,
  // payload and flags next to the reason.
  dead->add(DurableDeadLetter{inbound("a/b", ""), "handler failed"}).value();
  EXPECT_EQ(slurp(dl_path),
            "{\"Put\":{\"id\":1,\"item\":{\"inbound\":{\"topic\":\"a/b\",\"payload\":[],"
            "\"retained\":false,\"message_id\":null},\"reason\":\"handler failed\"}}}\n");
}

TEST_F(DurableQueueTest, ReplayRules) {
  struct Case {
    std::string file;
    std::size_t pending;
    std::uint64_t next_id;
  };
  // put1 has no message_id; put2 has its keys in another order and an unknown one, "x". Both must
  // still read.
  const std::string put1 = R"({"Put":{"id":1,"item":{"topic":"t","payload":[1],"retained":true}}})";
  const std::string put2 = R"({"Put":{"id":2,"item":{"payload":[2],"topic":"t","retained":false,"x":1}}})";
  // The next id is one past the highest id seen, acknowledged or not: the first row has 2
  // acknowledged and still goes on with 3. A higher watermark wins, so the second row gives 9 and
  // not 2. Blank lines and a carriage return at the end of a line are passed over, and a Put
  // repeated with the same id counts as one item.
  const Case cases[] = {
      {put1 + "\n" + put2 + "\n{\"Ack\":{\"id\":2}}\n", 1, 3},
      {"{\"Watermark\":{\"next_id\":9}}\n" + put1 + "\n", 1, 9},
      {"  \n" + put1 + "\r\n\t\n", 1, 2},
      {put1 + "\n" + put1, 1, 2},  // complete last line without a line feed
      {"", 0, 1},
  };
  for (const auto& c : cases) {
    fs::create_directories(log().parent_path());
    spit(log(), c.file);
    auto queue = DurableQueue<DurableInbound>::open(log());
    ASSERT_TRUE(queue) << c.file << ": " << queue.error().message;
    EXPECT_EQ(queue->size(), c.pending) << c.file;
    EXPECT_EQ(queue->next_id(), c.next_id) << c.file;
    // Opening an undamaged log does not tidy it: blank lines and a missing last line feed stay as
    // they were.
    EXPECT_EQ(slurp(log()), c.file);
  }
}

TEST_F(DurableQueueTest, DamagedLinesRefuseOpen) {
  const std::string good = R"({"Ack":{"id":1}})";
  // Each damaged line ends in a line feed, so it cannot pass for a torn append. The cases are a
  // record cut short, a payload given as a string, a wrongly spelled variant, a negative id, and
  // 256, which does not fit in a byte.
  const std::string cases[] = {
      R"({"Put":{"id":5,"it)" + std::string("\n\n"),
      R"({"Put":{"id":1,"item":{"topic":"t","payload":"ab","retained":true}}})"
      "\n" +
          good + "\n",
      R"({"put":{"id":1}})"
      "\n" +
          good + "\n",
      R"({"Ack":{"id":-1}})"
      "\n" +
          good + "\n",
      R"({"Put":{"id":1,"item":{"topic":"t","payload":[256],"retained":true}}})"
      "\n" +
          good + "\n",
  };
  for (const auto& text : cases) {
    fs::create_directories(log().parent_path());
    spit(log(), text);
    auto queue = DurableQueue<DurableInbound>::open(log());
    ASSERT_FALSE(queue) << text;
    EXPECT_EQ(queue.error().kind, ErrorKind::InvalidData);
    EXPECT_TRUE(queue.error().message.starts_with("malformed durable queue record at line 1: "))
        << queue.error().message;
    // A refused open must leave the file as it found it, so that the records after the damage are
    // not lost.
    EXPECT_EQ(slurp(log()), text);
  }
  spit(log(), good + "\n\xff\xfe\n");
  auto queue = DurableQueue<DurableInbound>::open(log());
  ASSERT_FALSE(queue);
  EXPECT_TRUE(queue.error().message.starts_with("invalid UTF-8 in durable log line 2: "));
  // Without its line feed the same last line is what a torn append leaves: cut off.
  spit(log(), good + "\n\xff\xfe");
  auto torn = DurableQueue<DurableInbound>::open(log());
  ASSERT_TRUE(torn) << torn.error().message;
  EXPECT_EQ(slurp(log()), good + "\n");
}

// A damaged line that would still read as some record is malformed too: a
// repeated key would silently hide one of its values, and nesting past the
// limit would be written out again level by level at open.
TEST_F(DurableQueueTest, RepeatedKeysAndDeepNestingAreMalformed) {
  const std::string good = R"({"Ack":{"id":1}})";
  const std::string item = R"({"topic":"t","payload":[1],"retained":true})";
  const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The unknown member "x" lies inside three objects: the record, "Put" and "item". So arrays(125)
  // reaches exactly 3 + 125 = 128 levels, and arrays(126) is the first to go past the limit.
  const auto with_extra = [&](const std::string& extra) {
    return R"({"Put":{"id":1,"item":{"topic":"t","payload":[1],"retained":true,"x":)" + extra + "}}}";
  };
  struct Case {
    const char* name;
    std::string line;
    const char* fault;
  };
  const Case cases[] = {
      {"two variants under one name", R"({"Ack":{"id":1},"Ack":{"id":2}})", "duplicate field `Ack`"},
      {"a repeated id", R"({"Put":{"id":1,"id":2,"item":)" + item + "}}", "duplicate field `id`"},
      {"a repeated item field", R"({"Put":{"id":1,"item":{"topic":"t","topic":"u","payload":[],"retained":true}}})",
       "duplicate field `topic`"},
      {"a repeated key in an unknown member", with_extra(R"({"a":1,"a":1})"), "duplicate field `a`"},
      {"one level past the limit", with_extra(arrays(126)), "JSON nested deeper than 128 levels"},
      {"nested 100,000 deep", R"({"Put":{"id":1,"item":)" + arrays(100'000) + "}}",
       "JSON nested deeper than 128 levels"},
      // The parser alone would stop at the NUL and read an Ack of id 2.
      {"a record, a NUL byte and more", std::string(R"({"Ack":{"id":2}})") + '\0' + "junk", "NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(log().parent_path());
    // The valid second line matters: without it and the line feed, the damage would be the tail of
    // the file and be cut off instead of refused.
    const std::string text = c.line + "\n" + good + "\n";
    spit(log(), text);
    auto queue = DurableQueue<DurableInbound>::open(log());
    ASSERT_FALSE(queue);
    EXPECT_EQ(queue.error().kind, ErrorKind::InvalidData);
    EXPECT_TRUE(queue.error().message.starts_with("malformed durable queue record at line 1: "))
        << queue.error().message;
    EXPECT_NE(queue.error().message.find(c.fault), std::string::npos) << queue.error().message;
    EXPECT_EQ(slurp(log()), text);
  }
  // As the last line, the same damage is a torn tail, cut off.
  spit(log(), good + "\n" + R"({"Put":{"id":1,"item":)" + arrays(100'000) + "}}");
  auto cut = DurableQueue<DurableInbound>::open(log());
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(slurp(log()), good + "\n");
  // Nesting up to the limit reads, unknown members included.
  spit(log(), with_extra(arrays(125)) + "\n");
  auto deep = DurableQueue<DurableInbound>::open(log());
  ASSERT_TRUE(deep) << deep.error().message;
  EXPECT_EQ(deep->size(), 1u);
}

TEST_F(DurableQueueTest, TornTailIsCutAtEveryByte) {
  std::string head;
  {
    auto queue = DurableQueue<DurableInbound>::open(log());
    ASSERT_TRUE(queue);
    queue->add(inbound("a", "xy")).value();
    head = slurp(log());
    // Characters of two, three and four bytes: cuts fall inside them too.
    queue->add(inbound("b\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "zw", "m\xc3\xa9")).value();
  }
  const std::string full = slurp(log());
  // The second record with its line feed; head is the log up to there.
  const std::string last = full.substr(head.size());
  // Every cut that leaves the last line undecodable opens to the first item
  // only, with the file cut back; the whole line (with or without its line
  // feed) opens to both.
  for (std::size_t keep = 1; keep < last.size(); ++keep) {
    spit(log(), head + last.substr(0, keep));
    auto queue = DurableQueue<DurableInbound>::open(log());
    ASSERT_TRUE(queue) << keep;
    // Here just the line feed is missing. If the last line has 10 bytes, keep = 9 still holds the
    // complete record, while 1 to 8 are torn.
    const bool whole = keep >= last.size() - 1;
    EXPECT_EQ(queue->size(), whole ? 2u : 1u) << keep;
    // A complete record without its line feed is kept as it is, so the add below must end that
    // line before it writes its own.
    EXPECT_EQ(slurp(log()), whole ? head + last.substr(0, keep) : head) << keep;
    // The next record starts a line of its own.
    queue->add(inbound("c", "")).value();
    auto again = DurableQueue<DurableInbound>::open(log());
    ASSERT_TRUE(again) << keep << ": " << again.error().message;
    EXPECT_EQ(again->size(), whole ? 3u : 2u);
  }
}

TEST_F(DurableQueueTest, LeftoversOfAFailedAppendAreNotJoined) {
  auto queue = DurableQueue<DurableInbound>::open(log());
  ASSERT_TRUE(queue);
  queue->add(inbound("a", "1")).value();
  { std::ofstream(log(), std::ios::binary | std::ios::app) << "{\"Put\":{\"id\":2,"; }
  // The queue is still open, so no replay has cut off the half record written behind its back.
  // Appending straight after it would join both into one malformed line, and the reopened queue
  // would not hold two items.
  queue->add(inbound("b", "2")).value();
  auto reopened = DurableQueue<DurableInbound>::open(log());
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(reopened->size(), 2u);
}

// How many topic bytes bring a record to exactly the target length. It measures the line with an
// empty topic and takes the rest; a plain "x" needs no escape, so it adds one byte. The line feed
// is not counted, and the result fits records whose id has one digit.
std::size_t topic_for_length(std::size_t target, std::size_t payload) {
  const std::string line = put_line(1, encode_item(inbound("", std::string(payload, '\xff'))).value());
  // The target must not be below the length of the line with the empty topic, or the unsigned
  // subtraction wraps around.
  return target - line.size();
}

TEST_F(DurableQueueTest, RecordSizeLimitAdmitsTheLargestPayload) {
  const std::size_t payload = kMaxPayloadBytes;
  auto queue = DurableQueue<DurableInbound>::open(log());
  ASSERT_TRUE(queue);
  // The byte 0xff makes the longest record for a payload of this size: "255" and its comma take
  // four bytes in the file for one in the payload.
  const auto big = inbound("t/big", std::string(payload, '\xff'));
  ASSERT_TRUE(queue->add(big)) << "a payload the client accepts must be storable";

  const std::size_t topic = topic_for_length(kMaxRecordBytes, payload);
  auto at_limit = inbound(std::string(topic, 'x'), std::string(payload, '\xff'));
  ASSERT_TRUE(queue->add(at_limit));
  // One topic byte more than at_limit, so the record is one byte too long.
  auto over = inbound(std::string(topic + 1, 'x'), std::string(payload, '\xff'));
  auto refused = queue->add(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message,
            "durable MQTT queue record exceeds " + std::to_string(kMaxRecordBytes) + " bytes");
  // The refused record used up no id: 1 and 2 are stored and 3 is still free.
  EXPECT_EQ(queue->next_id(), 3u);

  auto reopened = DurableQueue<DurableInbound>::open(log());
  ASSERT_TRUE(reopened) << reopened.error().message;
  ASSERT_EQ(reopened->size(), 2u);
  EXPECT_EQ(reopened->values().at(1), big);
  EXPECT_EQ(reopened->values().at(2), at_limit);
}

TEST_F(DurableQueueTest, OverlongLineRefusesOpen) {
  fs::create_directories(log().parent_path());
  // Nothing but spaces, which would be skipped as a blank line if it were shorter; the length
  // alone refuses it. The line feed keeps it from being a torn tail.
  spit(log(), std::string(kMaxRecordBytes + 1, ' ') + "\n");
  auto queue = DurableQueue<DurableInbound>::open(log());
  ASSERT_FALSE(queue);
  EXPECT_EQ(queue.error().message,
            "durable log line 1 exceeds " + std::to_string(kMaxRecordBytes) + " bytes");
}

TEST_F(DurableQueueTest, CompactionKeepsWatermarkAndPending) {
  auto queue = DurableQueue<DurableInbound>::open(log());
  ASSERT_TRUE(queue);
  for (int i = 0; i < 70; ++i)
    queue->add(inbound("t", "p")).value();
  // Ids 70 down to 13 are 58 acknowledgements, which with the 70 puts make 128 records and leave
  // 12 items pending.
  for (std::uint64_t id = 70; id >= 13; --id)
    ASSERT_TRUE(queue->ack(id));  // 128 records
  // Zero means that the last acknowledgement itself set off the compaction; records appended after
  // one would be counted here.
  EXPECT_EQ(queue->appended(), 0u);
  // The highest id left in the file is 12. Without the watermark a reopened queue would go on with
  // 13, an id already given to an acknowledged item.
  std::string expect = "{\"Watermark\":{\"next_id\":71}}\n";
  for (int id = 1; id <= 12; ++id)
    expect += put_line(id, encode_item(inbound("t", "p")).value()) + "\n";
  EXPECT_EQ(slurp(log()), expect);
  // The compacted log is in place under its own name and no temporary file stays behind.
  EXPECT_FALSE(fs::exists(dir_ / "mqtt" / "inbox.log.tmp"));
  auto reopened = DurableQueue<DurableInbound>::open(log());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->add(inbound("t", "")).value(), 71u);
}

TEST_F(DurableQueueTest, CompactionWaitsWhileManyArePending) {
  auto queue = DurableQueue<DurableInbound>::open(log());
  ASSERT_TRUE(queue);
  for (int i = 0; i < 130; ++i)
    queue->add(inbound("t", "")).value();
  ASSERT_TRUE(queue->ack(1));  // 131 appended, 129 pending: compacted
  EXPECT_EQ(queue->appended(), 0u);
  for (int i = 0; i < 200; ++i)
    queue->add(inbound("t", "")).value();
  ASSERT_TRUE(queue->ack(2));  // 201 appended, 328 pending: waits
  // Past 128 records, but fewer than the items pending: a rewrite would copy 328 items to get rid
  // of one. The count of 201 also shows that none of the 200 adds compacted the log.
  EXPECT_EQ(queue->appended(), 201u);
}

TEST_F(DurableQueueTest, HostileFilesAtThePath) {
  fs::create_directories(log().parent_path());
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const fs::path target = dir_ / "elsewhere";
  const Case cases[] = {
      {"directory", [&] { fs::create_directory(log()); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0); }},
      {"symlink",
       [&] {
         // The link leads to a real, empty file, so that a write through it would leave a trace.
         spit(target, "");
         fs::create_symlink(target, log());
       }},
  };
  for (const auto& c : cases) {
    // Takes away what the case before put there; for a link this removes the link and not its
    // target.
    fs::remove_all(log());
    c.make();
    auto queue = DurableQueue<DurableInbound>::open(log());
    // What is not a regular file opens as an empty queue, and the refusal comes with the first
    // add, which uses up no id.
    ASSERT_TRUE(queue) << c.name;
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_FALSE(queue->add(inbound("t", "x"))) << c.name;
    EXPECT_EQ(queue->next_id(), 1u);
  }
  // Still empty: the add did not write through the link.
  EXPECT_EQ(slurp(target), "");
}

TEST_F(DurableQueueTest, KillDuringAppendsLeavesAcknowledgedState) {
  {
    // Opened and closed again before the fork, so the child does not inherit an open queue.
    auto queue = DurableQueue<DurableInbound>::open(log());
    ASSERT_TRUE(queue);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The child leaves through _exit, so it does not go on to run the fixture's TearDown, which
  // would delete the folder the parent still checks.
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto queue = DurableQueue<DurableInbound>::open(log());
    if (!queue) ::_exit(1);
    // Every byte takes four in the log ("122,"), so a record is about 800,000 bytes long and the
    // kill is likely to land in the middle of an append.
    const std::string payload(200000, 'z');
    for (;;) {
      auto id = queue->add(inbound("t", payload));
      if (!id) ::_exit(2);
      // The id is sent after add has reported success, so an id in the pipe stands for a record
      // that must survive. Pipe writes this small are not split, so the parent does not read half
      // an id.
      if (::write(pipe_fds[1], &*id, sizeof(*id)) != sizeof(*id)) ::_exit(3);
    }
  }
  ::close(pipe_fds[1]);
  std::uint64_t acknowledged = 0;
  // Waits for 20 finished adds, so that the kill hits a child that is busy appending.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(::read(pipe_fds[0], &acknowledged, sizeof(acknowledged)), ssize_t(sizeof(acknowledged)));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::uint64_t more = 0;
  // Ids sent before the kill may still be in the pipe, and they count too. The loop ends at end of
  // file, which comes because the child is dead and the parent has closed its own writing end.
  while (::read(pipe_fds[0], &more, sizeof(more)) == ssize_t(sizeof(more)))
    acknowledged = more;
  ::close(pipe_fds[0]);

  auto queue = DurableQueue<DurableInbound>::open(log());
  ASSERT_TRUE(queue) << queue.error().message;
  // There may be one item more than reported: the child can die after add has returned and before
  // the id is in the pipe.
  ASSERT_GE(queue->size(), acknowledged);
  for (std::uint64_t id = 1; id <= acknowledged; ++id)
    EXPECT_TRUE(queue->values().contains(id));
  // The torn tail that the kill may have left must not get in the way of new records.
  EXPECT_TRUE(queue->add(inbound("after", "")));
}

TEST_F(DurableQueueTest, SameInboundComparesAllFields) {
  const auto a = inbound("t", "p", "m");
  EXPECT_TRUE(same_inbound(a, a));
  auto b = a;
  b.message_id.reset();
  EXPECT_FALSE(same_inbound(a, b));
  // Starts again from a, so that just the retained flag differs; with the message id still
  // missing, the two would be unequal anyway.
  b = a;
  b.retained = true;
  EXPECT_FALSE(same_inbound(a, b));
}

}  // namespace
