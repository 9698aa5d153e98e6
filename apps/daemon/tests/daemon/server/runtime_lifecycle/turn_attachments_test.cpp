// Attaching a file to the reply of a chat's running turn, with a recording
// chat store and turn table, on real files.

#include "daemon/server/runtime_lifecycle/turn_attachments.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

namespace fs = std::filesystem;
using keshd::testing::run_awaitable;

// One call of the upload channel, recorded whether or not it then fails.
struct Upload {
  std::string key;
  std::string bytes;
  std::string mime_type;
};

// Stands in for the chat store and turn table through the four channel callbacks. turn_open_ and
// upload_error_ choose how they answer, and the vectors keep what they were given.
class TurnAttachments : public ::testing::Test {
 protected:
  TurnAttachments() {
    channels_.team_id = [] { return std::string("team-1"); };
    channels_.upload_attachment = [this](std::string key, std::string bytes, std::string mime) {
      return upload(this, std::move(key), std::move(bytes), std::move(mime));
    };
    // Returning false means that no turn is open any more, and nothing is recorded then. The
    // session id is copied into a string because the view may not outlive the call.
    channels_.attach = [this](std::string_view session_id, SessionAttachment attachment) {
      if (!turn_open_) return false;
      attached_.emplace_back(std::string(session_id), std::move(attachment));
      return true;
    };
    // Records name and bytes as one string, such as "report.pdf:%PDF-1". The type is the same for
    // each file, so the one seen in an upload must have come from here.
    channels_.resolve_mime = [this](std::string_view bytes, std::string_view name) {
      mime_asked_.push_back(std::string(name) + ":" + std::string(bytes));
      return std::string("application/pdf");
    };
  }

  // A static coroutine taking its arguments by value: they are moved into the coroutine frame and
  // stay valid until it ends. Only the fixture is passed as a pointer, and it must outlive the
  // call.
  static boost::asio::awaitable<std::expected<std::string, std::string>> upload(TurnAttachments* self,
                                                                                std::string key,
                                                                                std::string bytes,
                                                                                std::string mime) {
    self->uploads_.push_back({std::move(key), std::move(bytes), std::move(mime)});
    if (self->upload_error_) co_return std::unexpected(*self->upload_error_);
    co_return std::string("https://files.example/dl/1");
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = home_.home() / name;
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // Session "s1" and the binding text are the same in each test; the binding comes back in the
  // reply.
  std::expected<nlohmann::ordered_json, std::string> attach(std::optional<std::string> path) {
    return run_awaitable(attach_to_running_turn(channels_, "s1", std::move(path), "wecom:bot/chat:42"));
  }

  quorval::testing::TempHome home_;
  TurnAttachmentChannels channels_;
  bool turn_open_ = true;
  std::optional<std::string> upload_error_;
  std::vector<Upload> uploads_;
  std::vector<std::pair<std::string, SessionAttachment>> attached_;
  std::vector<std::string> mime_asked_;
};

TEST_F(TurnAttachments, AFileIsUploadedAndAttachedToTheOpenTurn) {
  const std::string path = write("report.pdf", "%PDF-1");
  auto reply = attach(path);
  ASSERT_TRUE(reply) << reply.error();
  // The JSON type keeps the order of insertion, so comparing the dumped text checks the order of
  // the fields too.
  EXPECT_EQ(reply->dump(), R"({"binding":"wecom:bot/chat:42","message_sent":false,"file_sent":true,)"
                           R"("note":"attached to this turn's reply"})");
  ASSERT_EQ(uploads_.size(), 1u);
  // The key is team, session, then a version 4 UUID joined to the file name: the third group
  // starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(uploads_[0].key,
                               std::regex("team-1/s1/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}-report\\.pdf")))
      << uploads_[0].key;
  EXPECT_EQ(uploads_[0].bytes, "%PDF-1");
  EXPECT_EQ(uploads_[0].mime_type, "application/pdf");
  EXPECT_EQ(mime_asked_, (std::vector<std::string>{"report.pdf:%PDF-1"}));
  ASSERT_EQ(attached_.size(), 1u);
  EXPECT_EQ(attached_[0].first, "s1");
  EXPECT_EQ(attached_[0].second,
            (SessionAttachment{"report.pdf", "application/pdf", "https://files.example/dl/1", path}));

  // Every upload gets a key of its own.
  ASSERT_TRUE(attach(path));
  EXPECT_NE(uploads_[0].key, uploads_[1].key);
}

TEST_F(TurnAttachments, ANameThatIsNotUtf8IsCalledFile) {
  // The bytes ff and fe never occur in UTF-8, so the name cannot go into JSON text as it is.
  const std::string path = write("r\xff\xfe.bin", "x");
  ASSERT_TRUE(attach(path));
  ASSERT_EQ(attached_.size(), 1u);
  EXPECT_EQ(attached_[0].second.filename, "file");
  // The local path keeps the real bytes, since the file could not be found again under "file".
  EXPECT_EQ(attached_[0].second.local_path, path);
  EXPECT_TRUE(uploads_[0].key.ends_with("-file")) << uploads_[0].key;
}

// A failed upload does not fail the send. The file is still attached, with an empty bucket_path
// and its local path, and a single warning tells of it.
TEST_F(TurnAttachments, AFailedUploadAttachesTheLocalCopy) {
  testing::LogCapture log;
  upload_error_ = "storage unavailable";
  const std::string path = write("a.txt", "hello");
  auto reply = attach(path);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["file_sent"], true);
  ASSERT_EQ(attached_.size(), 1u);
  EXPECT_EQ(attached_[0].second.bucket_path, "");
  EXPECT_EQ(
      log.count("warning mcp-send: upload failed; attaching local copy only session_id=s1 filename=a.txt "
                "error=\"storage unavailable\""),
      1)
      << log.text();
}

TEST_F(TurnAttachments, FailuresAttachNothing) {
  const std::string missing = (home_.home() / "gone.txt").string();
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A plain
  // open would hang the test, so the path must be refused without waiting.
  const std::string fifo = (home_.home() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = home_.home().string();
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string error;
  };
  // The numbers in the messages are the Linux errno values ENOENT (2), EINVAL (22) and EISDIR
  // (21).
  const std::vector<Case> cases = {
      {"no path", std::nullopt,
       "mcp-send: attach_to_running_turn requires a file — text-only sends go out immediately"},
      {"missing file", missing, "read " + missing + ": No such file or directory (os error 2)"},
      {"a FIFO, never read", fifo, "read " + fifo + ": Invalid argument (os error 22)"},
      {"a directory", folder, "read " + folder + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto reply = attach(c.path);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.error) << c.name;
  }
  // The cases share one fixture, so these two checks cover all of them.
  EXPECT_TRUE(uploads_.empty());
  EXPECT_TRUE(attached_.empty());
}

// The turn's state is learned only from the attach channel's answer, so a false there has to
// become an error that asks for a new send.
TEST_F(TurnAttachments, ATurnThatClosedMeanwhileFailsTheSend) {
  turn_open_ = false;
  auto reply = attach(write("late.txt", "x"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "mcp-send: the turn finished before the file was attached — send it again");
  EXPECT_TRUE(attached_.empty());
}

}  // namespace
}  // namespace keshd::daemon::server::runtime_lifecycle

#pragma GCC diagnostic pop
