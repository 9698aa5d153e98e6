// Which failures of the durable MQTT store are resource shortages, which the
// worker waits out, and what a failing call leaves in the store, through the
// file library's failure seam.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mqtt/durable_queue/error.hpp"
#include "mqtt/durable_queue/store.hpp"
#include "quorval/fileio/fault.hpp"

namespace keshd::mqtt::durable_queue {
namespace {

namespace fs = std::filesystem;
namespace fault = quorval::fileio::fault;

quorval::transport::IncomingFrame frame(const std::string& topic, const std::string& payload) {
  return quorval::transport::IncomingFrame{topic, std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                           false};
}

DurablePublish publication(const std::string& payload) {
  return DurablePublish{"kesh/t/a/out", payload, false, StoredDelivery::AtLeastOnce, std::nullopt};
}

TEST(DurableStoreError, OnlyShortagesOfTheSystemAreTransient) {
  struct Case {
    const char* name;
    Error error;
    bool shortage;
  };
  const auto system = [](int value) { return io_error(std::error_code(value, std::system_category())); };
  const std::vector<Case> cases = {
      {"EMFILE", system(EMFILE), true},
      {"ENFILE", system(ENFILE), true},
      {"ENOSPC", system(ENOSPC), true},
      {"EDQUOT", system(EDQUOT), true},
      {"ENOMEM", system(ENOMEM), true},
      {"ENOBUFS", system(ENOBUFS), true},
      {"EAGAIN", system(EAGAIN), true},
      {"EINTR", system(EINTR), true},
      {"generic ENOSPC", io_error(std::make_error_code(std::errc::no_space_on_device)), true},
      {"EIO", system(EIO), false},
      {"EROFS", system(EROFS), false},
      {"EACCES", system(EACCES), false},
      {"ENOENT", system(ENOENT), false},
      {"EINVAL (a FIFO where a log belongs)", system(EINVAL), false},
      {"damaged line", invalid_data("malformed durable queue record at line 2: bad"), false},
      {"record too long", invalid_input("durable MQTT queue record exceeds 8388608 bytes"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_resource_shortage(c.error), c.shortage) << c.name;
}

class DurableStoreFault : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dstore-fault-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    fault::disarm_all();
    fs::remove_all(dir_);
  }

  DurableMqttStore open() {
    auto store = DurableMqttStore::open_at(dir_);
    if (!store) throw std::runtime_error("open failed: " + store.error().message);
    return std::move(*store);
  }

  fs::path dir_;
};

// The error reaches the caller with the system's errno, so that the worker
// can tell a shortage from a broken disk.
TEST_F(DurableStoreFault, TheSystemErrorOfAFailedAdmissionReachesTheCaller) {
  struct Case {
    fault::Call call;
    int error;
    bool shortage;
  };
  const std::vector<Case> cases = {
      {fault::Call::Open, EMFILE, true},
      {fault::Call::Write, ENOSPC, true},
      {fault::Call::Fsync, ENOSPC, true},
      {fault::Call::Write, EIO, false},
  };
  DurableMqttStore store = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    const std::uint64_t next = store.inbox().next_id();
    fault::ScopedFault armed(c.call, c.error);
    auto admitted = store.enqueue_inbound(frame("kesh/t/a/inbox", "hello"), std::nullopt);
    ASSERT_TRUE(armed.fired());
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().code, std::error_code(c.error, std::system_category()));
    EXPECT_EQ(is_resource_shortage(admitted.error()), c.shortage);
    EXPECT_EQ(store.inbox().size(), 0u);
    EXPECT_EQ(store.inbox().next_id(), next) << "the id stays free";
  }
  // What the failed appends left behind is cut off by the next one.
  auto admitted = store.enqueue_inbound(frame("kesh/t/a/inbox", "hello"), std::nullopt);
  ASSERT_TRUE(admitted && *admitted);
  EXPECT_EQ(open().inbox().size(), 1u);
}

// Every change is synced before it reports success. On logs that exist
// already no folder sync follows an append, so the one fsync of each change
// below is its record's: failing it fails the change and leaves the store's
// memory as it was.
TEST_F(DurableStoreFault, AChangeWhoseRecordFailsToSyncFailsAndChangesNothing) {
  DurableMqttStore store = open();
  auto first_in = store.enqueue_inbound(frame("kesh/t/a/inbox", "first"), std::nullopt);
  ASSERT_TRUE(first_in && *first_in);
  const std::uint64_t inbound = **first_in;
  auto first_out = store.enqueue_publish(publication("first"));
  ASSERT_TRUE(first_out);
  const std::uint64_t published = *first_out;

  struct Case {
    const char* name;
    std::function<bool()> change;  // whether it reported success
    std::function<bool()> unchanged;
  };
  const std::vector<Case> cases = {
      {"a second inbound",
       [&] { return store.enqueue_inbound(frame("kesh/t/a/inbox", "second"), std::nullopt).has_value(); },
       [&] { return store.inbox().size() == 1; }},
      {"a second inbound with a message id",
       [&] { return store.enqueue_inbound(frame("kesh/t/a/inbox", "second"), "m-2").has_value(); },
       [&] {
         return store.inbox().size() == 1 &&
                !store.dedup().keys().contains(dedup_key("kesh/t/a/inbox", "m-2"));
       }},
      {"a second publication", [&] { return store.enqueue_publish(publication("second")).has_value(); },
       [&] { return store.outbox().size() == 1; }},
      {"an inbound acknowledgement", [&] { return store.ack_inbound(inbound).has_value(); },
       [&] { return store.inbox().values().contains(inbound); }},
      {"a publication acknowledgement", [&] { return store.ack_publish(published).has_value(); },
       [&] { return store.outbox().values().contains(published); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault::ScopedFault armed(fault::Call::Fsync, EIO);
    EXPECT_FALSE(c.change()) << "reported success without its record synced";
    EXPECT_TRUE(armed.fired());
    EXPECT_TRUE(c.unchanged());
  }
}

// A compaction failing after the acknowledgement has already removed the
// item: its dedup key must go too, or a later copy of the publication would
// be taken for a duplicate of an item that is gone.
TEST_F(DurableStoreFault, AnAcknowledgementWhoseCompactionFailsStillForgetsTheKey) {
  DurableMqttStore store = open();
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 130; ++i) {
    auto id =
        store.enqueue_inbound(frame("kesh/t/a/inbox", "p-" + std::to_string(i)), "m-" + std::to_string(i));
    ASSERT_TRUE(id && *id);
    ids.push_back(**id);
  }
  {
    // The acknowledgement's append opens the log, the compaction then opens
    // its temporary file.
    fault::ScopedFault armed(fault::Call::Open, ENOSPC, 2);
    auto acked = store.ack_inbound(ids.front());
    ASSERT_TRUE(armed.fired());
    ASSERT_FALSE(acked);
    EXPECT_TRUE(is_resource_shortage(acked.error()));
  }
  EXPECT_FALSE(store.inbox().values().contains(ids.front())) << "acknowledged before the compaction";
  EXPECT_FALSE(store.dedup().keys().contains(dedup_key("kesh/t/a/inbox", "m-0")));
  auto again = store.enqueue_inbound(frame("kesh/t/a/inbox", "p-0"), "m-0");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value()) << "a copy of an acknowledged publication is admitted again";
  EXPECT_TRUE(store.ack_inbound(ids.front())) << "acknowledging it again is a success";
}

}  // namespace
}  // namespace keshd::mqtt::durable_queue
