/*
 * Lists, stores and deletes provider credentials through LocalControlStore on real files in a
 * temporary home. A listing merges the workspace's quorval.json with the device's providers file,
 * while puts and deletes change the device file alone. Later tests put that file under strain:
 * links and FIFOs at its name, writers in threads and processes, and a writer killed midway. Tests
 * of the file lock give each writer a store of its own, so that the writers share nothing but the
 * files. The last test gathers answers, errors and logs and searches them for keys.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/records/json.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/control/answers.hpp"
#include "workspace/control/local_control_store.hpp"
#include "workspace/control/providers.hpp"
#include "workspace/control/workspace_id.hpp"

namespace keshd::workspace::control {
namespace {

namespace fs = std::filesystem;
namespace rec = quorval::records;
using Kind = WorkspaceControlError::Kind;

// Sets the key and leaves the other fields at their defaults. A blank key is meaningful: it keeps
// the key already stored for the provider and is refused when there is none.
ProviderAuthRequest key_request(std::string key) {
  ProviderAuthRequest request;
  request.api_key = std::move(key);
  return request;
}

class StoreProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace_);
    id_ = encode_workspace_path(workspace_).value();
  }

  // Reads the raw file instead of asking the store, so a test sees what was really written.
  std::string read_device() const { return test_files::read_file(providers_file_path(layout_)); }
  void write_device(const std::string& text) { test_files::write_file(providers_file_path(layout_), text); }
  void write_workspace(const std::string& text) { test_files::write_file(workspace_ / "quorval.json", text); }

  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  LocalControlStore store_{layout_};
  fs::path workspace_ = temp_.home() / "project";
  std::string id_;
};

TEST_F(StoreProviders, ABadIdentifierTouchesNoFile) {
  // Well formed, but the folder does not exist. The delete below uses text that is not base64url
  // at all; both end as WorkspaceNotFound.
  const std::string bad = base64url_encode((temp_.home() / "missing").native());
  auto listed = store_.get_providers(bad);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind(), Kind::WorkspaceNotFound);
  auto put = store_.put_provider_auth(bad, "a", key_request("k"));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind(), Kind::WorkspaceNotFound);
  auto deleted = store_.delete_provider_auth("not base64!", "a");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().kind(), Kind::WorkspaceNotFound);
  EXPECT_FALSE(fs::exists(layout_.teams_dir()));
}

TEST_F(StoreProviders, ListingMergesBothLevels) {
  // "both" stands at the two levels and the device's name wins. "ws" has a key and so counts as
  // authenticated, "both" has none. The listing shows that flag in place of the key.
  write_workspace(R"({"provider":{"ws":{"name":"From workspace","options":{"apiKey":"k"}},"both":{}}})");
  write_device(R"({"provider":{"both":{"name":"From device"}}})");
  auto listed = store_.get_providers(id_);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_EQ(
      answer_json(*listed),
      R"([{"id":"ws","display_name":"From workspace","authenticated":true,"base_url":null,"models":[]},)"
      R"({"id":"both","display_name":"From device","authenticated":false,"base_url":null,"models":[]}])");
}

TEST_F(StoreProviders, APutThroughAWorkspaceWritesOnlyTheDeviceFile) {
  const std::string workspace_file = R"({"provider":{"ws":{"name":"W","options":{"apiKey":"ws-key"}}}})";
  write_workspace(workspace_file);
  ProviderAuthRequest request = key_request("");  // keeps the key only the workspace holds
  // A model without a name is stored under its identifier, so "m" becomes {"m":{"name":"m"}}.
  request.models.push_back({.model_id = "m", .model_name = std::nullopt});
  auto outcome = store_.put_provider_auth(id_, "ws", request);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, ApplyOutcome::RestartRequired);
  // Parsing and writing again removes the file's layout, so the comparison is about content. The
  // workspace's name and key have been copied into the device entry.
  EXPECT_EQ(rec::to_json(*rec::parse_json(read_device())),
            R"({"provider":{"ws":{"name":"W","options":{"apiKey":"ws-key"},"models":{"m":{"name":"m"}}}}})");
  EXPECT_EQ(test_files::read_file(workspace_ / "quorval.json"), workspace_file);
  EXPECT_EQ(test_files::mode_of(providers_file_path(layout_)), 0600u);
}

TEST_F(StoreProviders, ARefusedPutWritesNothing) {
  // Blanks count as an empty key, and "new" has no stored key to fall back on.
  auto outcome = store_.put_provider_auth(id_, "new", key_request("   "));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "invalid input: api_key must not be empty");
  EXPECT_FALSE(fs::exists(providers_file_path(layout_)));

  // The key is good this time, but the workspace file cannot be read. The put needs that file to
  // build the entry, so it stops before writing.
  write_workspace(R"({"provider":5})");
  outcome = store_.put_provider_auth(id_, "new", key_request("k"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), Kind::Parse);
  EXPECT_FALSE(fs::exists(providers_file_path(layout_)));
}

TEST_F(StoreProviders, DeleteNeverTouchesTheWorkspaceFile) {
  // "ws" stands at both levels, so deleting it from the device uncovers the workspace's entry
  // instead of removing it from the listing.
  write_workspace(R"({"provider":{"ws":{}}})");
  write_device(R"({"provider":{"ws":{"name":"D"},"other":{}}})");
  auto outcome = store_.delete_provider_auth(id_, "ws");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, ApplyOutcome::RestartRequired);
  EXPECT_EQ(rec::to_json(*rec::parse_json(read_device())), R"({"provider":{"other":{}}})");
  // Still listed, now from the workspace alone.
  auto listed = store_.get_providers(id_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // The workspace entry has no name, so the identifier is shown; the device's "D" is gone.
  EXPECT_EQ(listed->front().display_name, "ws");

  // Never stored at all: still restart_required.
  outcome = store_.delete_provider_auth(id_, "never");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, ApplyOutcome::RestartRequired);
}

TEST_F(StoreProviders, APlantedLinkCannotRedirectTheWrite) {
  const fs::path outside = temp_.home() / "elsewhere.json";
  const std::string outside_text = R"({"provider":{}})";
  test_files::write_file(outside, outside_text);
  const fs::path file = providers_file_path(layout_);
  fs::create_directories(file.parent_path());
  // Writing through the link would change elsewhere.json. The write has to replace the name
  // itself, which leaves a regular file where the link was.
  fs::create_symlink(outside, file);

  ASSERT_TRUE(store_.put_provider_auth(id_, "a", key_request("k")).has_value());
  EXPECT_EQ(test_files::read_file(outside), outside_text);
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(test_files::mode_of(file), 0600u);
}

TEST_F(StoreProviders, ADeviceFileThatIsNoFileFailsWithoutWaiting) {
  const fs::path file = providers_file_path(layout_);
  fs::create_directories(file.parent_path());
  // No process writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto listed = store_.get_providers(id_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().display(), "parse error: io: not a regular file");
  auto put = store_.put_provider_auth(id_, "a", key_request("k"));
  ASSERT_FALSE(put.has_value());
  auto deleted = store_.delete_provider_auth(id_, "a");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().display(), "io error: io: not a regular file");
  // lstat looks at the name itself: the FIFO is still there, so neither the put nor the delete
  // replaced it.
  struct stat status {};
  ASSERT_EQ(::lstat(file.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

// Every change of the device file is a read-modify-write under its file
// lock: writers with stores of their own (the daemon and the manage menu)
// never lose each other's entries.
TEST_F(StoreProviders, ConcurrentWritersInThreadsLoseNoEntry) {
  constexpr int kPerWriter = 30;
  auto writer = [&](char prefix) {
    // A store of its own for each thread means that the write lock inside a store cannot help; the
    // file lock alone keeps the writers apart.
    LocalControlStore own(layout_);
    for (int i = 0; i < kPerWriter; ++i) {
      auto outcome = own.put_provider_auth(id_, std::string(1, prefix) + std::to_string(i), key_request("k"));
      EXPECT_TRUE(outcome.has_value()) << outcome.error().display();
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  auto file = read_providers_file(layout_);
  ASSERT_TRUE(file.has_value());
  // The names a0 to a29 and b0 to b29 are distinct, so 60 entries are expected. A writer that
  // saved over a stale read would lower the count.
  EXPECT_EQ(file->provider.size(), 2u * kPerWriter);
}

// An entry is built from a read made before the file lock; within one store
// its write lock covers that read, so changes of one provider made through
// the same store keep each other's models.
TEST_F(StoreProviders, OneStoreSerialisesChangesOfOneProvider) {
  constexpr int kPerWriter = 20;
  auto writer = [&](char prefix) {
    for (int i = 0; i < kPerWriter; ++i) {
      ProviderAuthRequest request = key_request("k");
      // Each request names one new model, so the models put earlier survive only if the entry is
      // built on a current read. With 20 from each thread, "shared" must end with 40.
      request.models.push_back({.model_id = std::string(1, prefix) + std::to_string(i), .model_name = "M"});
      auto outcome = store_.put_provider_auth(id_, "shared", request);
      EXPECT_TRUE(outcome.has_value()) << outcome.error().display();
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  auto file = read_providers_file(layout_);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->provider.contains("shared"));
  EXPECT_EQ(file->provider.find("shared")->models.size(), 2u * kPerWriter);
}

// Runs `body` in a child process; its exit status tells whether every
// operation succeeded.
template <class Body>
pid_t fork_writer(Body body) {
  // _exit ends the child at once, without exit handlers or a second flush of output buffers copied
  // from the parent, and keeps it from running on into the rest of the test. A failed fork returns
  // -1, which the callers check before they wait or kill.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

// A failed wait and a death by signal both give -1, so a result of 0 means the child ended by
// itself and reported success.
int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StoreProviders, ConcurrentWritersInProcessesLoseNoEntry) {
  constexpr int kPerWriter = 25;
  auto writer = [&](char prefix) {
    // The inner lambda copies prefix, because the outer call has returned by the time fork_writer
    // runs it. The store is built in the child, after the fork, so no store is carried over from
    // the parent.
    return [this, prefix] {
      LocalControlStore own(layout_);
      for (int i = 0; i < kPerWriter; ++i) {
        // A failed EXPECT in the child would not reach the parent's results, so failure travels
        // back as the exit status.
        if (!own.put_provider_auth(id_, std::string(1, prefix) + std::to_string(i), key_request("k"))) {
          return false;
        }
      }
      return true;
    };
  };
  const pid_t a = fork_writer(writer('a'));
  const pid_t b = fork_writer(writer('b'));
  // Checked before waiting: waitpid with -1 would wait for any child instead of the one meant.
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(wait_exit(b), 0);
  auto file = read_providers_file(layout_);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_EQ(file->provider.size(), 2u * kPerWriter);
  // The count shows that no name was lost; this shows that each entry still has its key.
  for (const auto& [id, entry] : file->provider)
    EXPECT_TRUE(provider_entry_authenticated(entry)) << id;
}

TEST_F(StoreProviders, AWriterKilledMidWriteLeavesAWholeFile) {
  const pid_t pid = fork_writer([this] {
    // Has no end of its own: the child leaves the loop just when a put fails, and otherwise runs
    // until it is killed.
    for (int i = 0;; ++i) {
      if (!put_device_provider_auth(layout_, "p" + std::to_string(i), key_request("k"))) return false;
    }
  });
  ASSERT_GT(pid, 0);
  // Let it get well into its writes, then kill it wherever it is.
  for (int i = 0; i < 2000; ++i) {
    // Polls every 5 ms, up to 2000 times, so for about 10 seconds. A read that fails is simply
    // tried again. If 20 entries are never reached, the loop runs out and the count below fails
    // the test.
    auto file = read_providers_file(layout_);
    if (file && file->provider.size() >= 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught, so the child gets no chance to tidy up or finish its write.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  // Waits until the child is really gone; before that it could still hold the lock or change the
  // file.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  auto file = read_providers_file(layout_);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  // Taken after the writer's death, because it may have gone well past 20 by then. The next put
  // must add exactly one to this number.
  const std::size_t entries = file->provider.size();
  EXPECT_GE(entries, 20u);
  // The lock died with the writer; the next change goes through and sweeps
  // the writer's temporary file.
  ASSERT_TRUE(put_device_provider_auth(layout_, "after", key_request("k")).has_value());
  EXPECT_EQ(read_providers_file(layout_)->provider.size(), entries + 1);
  // No temporary file is left; the lock file stays beside the providers file.
  EXPECT_EQ(test_files::listing(providers_file_path(layout_).parent_path()),
            "providers.json providers.json.lock");
}

TEST_F(StoreProviders, NoKeyIsEverShownReturnedOrLogged) {
  const std::string key = "sk-live-7Qf3Zr9KpX2";
  const std::string stored_key = "sk-stored-Vb81LmQ0";
  // Must be in place before the first store call, since the repair of the torn file is logged
  // there.
  testing::LogCapture logs;
  std::string shown;
  // A success adds nothing. A failure adds both its display and its debug text, as either could
  // carry a key.
  auto note = [&](const auto& result) {
    if (result) return;
    shown += result.error().display() + "\n" + result.error().debug() + "\n";
  };

  // A torn device file holding a key is repaired (and logged as such).
  write_device(R"({"provider":{"stored":{"options":{"apiKey":")" + stored_key + R"("}}}})" + "}garbage");
  // The device text above is a whole document followed by "}garbage". This second file holds the
  // other key, so both levels have something to leak.
  write_workspace(R"({"provider":{"ws":{"options":{"apiKey":")" + key + R"(","baseURL":"http://h"}}}})");

  auto listed = store_.get_providers(id_);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  shown += answer_json(*listed);
  ProviderAuthRequest request = key_request(key);
  request.display_name = "Name";
  request.base_url = "http://h/v1";
  note(store_.put_provider_auth(id_, "a", request));
  // A blank key keeps the stored one, which here has to come out of the repaired file.
  note(store_.put_provider_auth(id_, "stored", key_request(" ")));
  note(put_device_provider_auth(layout_, "b", request));
  auto device = device_providers(layout_);
  ASSERT_TRUE(device.has_value());
  shown += answer_json(*device);
  listed = store_.get_providers(id_);
  ASSERT_TRUE(listed.has_value());
  shown += answer_json(*listed);

  // Failures carrying a key in their request or their files.
  note(store_.put_provider_auth(id_, "blank", key_request("")));
  // Kept so that the broken file below can be undone; the last checks need the result of the puts
  // above.
  const std::string document = read_device();
  // A number stands where a name belongs, right beside a key. An error that quoted the text around
  // it would show the key.
  write_device(R"({"provider":{"x":{"options":{"apiKey":")" + key + R"("},"name":7}}})");
  note(store_.get_providers(id_));
  note(store_.put_provider_auth(id_, "a", request));
  write_device(document);
  // The key is in the first of two "ws" members, and the second has a list as its npm. The blank
  // put that follows has to read this file too.
  write_workspace(R"({"provider":{"ws":{"options":{"apiKey":")" + key + R"("}},"ws":{"npm":[]}}})");
  note(store_.get_providers(id_));
  note(store_.put_provider_auth(id_, "ws", key_request("")));
  // A key standing where a record or a list belongs.
  write_workspace(R"({"provider":{"ws":")" + key + R"("}})");
  note(store_.get_providers(id_));
  write_workspace(R"({"provider":{"ws":{"models":")" + key + R"("}}})");
  note(store_.get_providers(id_));
  // The same misplacement in a request body. Its error is noted with the path, which may say where
  // the value stood but not what it was.
  auto misplaced = read_provider_auth_request(R"({"api_key":"k","models":")" + key + R"("})");
  ASSERT_FALSE(misplaced.has_value());
  shown += misplaced.error().to_string_with_path() + "\n";

  // Proves that the repair was logged. Without this, searching an empty log for keys would pass
  // and show nothing.
  ASSERT_NE(logs.count("config_store: recovered corrupt config"), 0) << logs.text();
  // Likewise proves that error texts were gathered in shown.
  EXPECT_NE(shown.find("invalid input: api_key must not be empty"), std::string::npos) << shown;
  for (const std::string& secret : {key, stored_key}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    EXPECT_EQ(logs.text().find(secret), std::string::npos) << logs.text();
  }
  // The keys are stored, only where they belong.
  EXPECT_NE(read_device().find(key), std::string::npos);
  // This key has come through both the repair and the put with a blank key.
  EXPECT_NE(read_device().find(stored_key), std::string::npos);
}

}  // namespace
}  // namespace keshd::workspace::control
