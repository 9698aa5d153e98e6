/*
 * Drives the cron executor from a test that plays the main loop. The fixture owns both ends of the
 * command queue: an executor coroutine is spawned, its command is taken from the receiver, and the
 * JSON text sent back (or not sent) decides which value or error string the coroutine returns. A
 * shared ready flag decides whether commands are queued, and reply tokens are resolved through a
 * plain callback that bypasses the queue. Errors come back as values in std::expected, so the
 * tests compare whole results.
 */
#include "daemon/server/cron/sock_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <variant>

#include "fakes/spawned.hpp"

namespace keshd::daemon::server::cron {
namespace {

namespace asio = boost::asio;
namespace command = control_socket::command;
using keshd::testing::drive;
using keshd::testing::drive_until;
using keshd::testing::receive_next;
using keshd::testing::spawn;

class SockExecutor : public ::testing::Test {
 protected:
  // The callback looks up token_answer_ when it is called, not when it is built, so a test can set
  // or replace the answer after the executor exists. Calling it while token_answer_ is empty
  // throws std::bad_function_call.
  SockExecutor()
      : executor_(loop_.first, ready_, [this](std::string_view token) { return token_answer_(token); }) {}

  // Runs `task` while the test plays the loop: the one command it queues is
  // answered with `answer` (none: dropped unanswered).
  template <typename T>
  T with_loop_answer(asio::awaitable<T> task, std::optional<std::string> answer,
                     std::string* seen = nullptr) {
    // The task has to be started before the receive, because the command enters the queue only
    // once the coroutine runs as far as its send.
    auto running = spawn(io_, std::move(task));
    auto queued = receive_next(io_, loop_.second);
    std::visit(
        [&](auto& c) {
          using Command = std::remove_cvref_t<decltype(c)>;
          // The check is made at compile time because the visitor is instantiated for each
          // alternative, and a command without request and reply members would not compile in this
          // body.
          if constexpr (std::is_same_v<Command, command::CronPrepareSession> ||
                        std::is_same_v<Command, command::PromptAwait> ||
                        std::is_same_v<Command, command::ChannelSend>) {
            if (seen) *seen = c.request.dump();
            // Without an answer the reply sender is moved into a local that dies with the branch.
            // Left inside `queued`, it would still be alive during the final drive, and the
            // executor would not see the reply as dropped.
            if (answer)
              c.reply.send(*answer);
            else [[maybe_unused]]
              auto dropped = std::move(c.reply);
          }
        },
        queued);
    return drive(io_, running);
  }

  asio::io_context io_;
  std::pair<control_socket::CommandSender, control_socket::CommandReceiver> loop_ =
      control_socket::command_queue();
  // Shared with the executor, so a store made by a test after construction changes what the next
  // call does.
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(true);
  std::function<std::string(std::string_view)> token_answer_;
  // Declared last because members are initialized in declaration order and the constructor passes
  // loop_.first and ready_ to it.
  SockCronExecutor executor_;
};

// Nobody answers here, so the drive ends only because the executor returns the error before it
// queues anything; the empty receiver confirms that.
TEST_F(SockExecutor, BeforeTheLoopRunsNothingIsQueued) {
  ready_->store(false);
  auto answer = drive(io_, spawn(io_, executor_.prepare_session("cron/j1/r1", std::nullopt)));
  EXPECT_EQ(answer, std::unexpected(std::string(kNotConnectedYet)));
  EXPECT_FALSE(loop_.second.try_receive().has_value());
}

// The command is compared as exact text, which pins the key order as well as the values. The
// blanks around the first answer show that white space outside the JSON is accepted. The second
// call gets a result without a session_id, and its outcome is discarded because only the command
// matters there.
TEST_F(SockExecutor, PrepareSessionSendsItsCommandAndReadsTheSessionId) {
  std::string seen;
  auto answer = with_loop_answer(executor_.prepare_session("cron/j1/r1", "Nightly"),
                                 R"( {"ok":true,"result":{"session_id":"s-9"}} )", &seen);
  EXPECT_EQ(seen, R"({"cmd":"cron-prepare-session","session_key":"cron/j1/r1","job_name":"Nightly"})");
  EXPECT_EQ(answer, (std::expected<std::string, std::string>("s-9")));
  // An empty job name is left out.
  (void)with_loop_answer(executor_.prepare_session("cron/j1/r2", ""), R"({"ok":true,"result":{}})", &seen);
  EXPECT_EQ(seen, R"({"cmd":"cron-prepare-session","session_key":"cron/j1/r2"})");
}

// A false `ok` hands over the error text as it stands, even when it is empty. The string "yes" is
// not the boolean true and carries no error, so it ends in the generic text, as does an array. A
// session_id of 7 is a number, not a string, and counts as missing.
TEST_F(SockExecutor, AnswersThatAreNotSuccessBecomeTheirTexts) {
  struct Case {
    std::optional<std::string> answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"ok":false,"error":"daemon has no team_id; run `keshd init` first"})",
       "daemon has no team_id; run `keshd init` first"},
      {R"({"ok":false,"error":""})", ""},
      {R"({"ok":"yes"})", "unknown keshd error"},
      {R"([1])", "unknown keshd error"},
      {R"({"ok":true,"result":{"session_id":7}})", "prepare: missing session_id"},
      {std::nullopt, "keshd dropped the reply"},
  };
  for (const auto& c : cases) {
    auto answer = with_loop_answer(executor_.prepare_session("cron/j/r", std::nullopt), c.answer);
    EXPECT_EQ(answer, std::unexpected(c.error)) << c.answer.value_or("<dropped>");
  }
  // Text that is not JSON gives an error with the parser's own message in the middle, so just the
  // two ends are checked. The end quotes the reply with its newline escaped, which keeps the error
  // on one line.
  auto bad = with_loop_answer(executor_.prepare_session("cron/j/r", std::nullopt), std::string("nope\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("bad reply: ")) << bad.error();
  EXPECT_TRUE(bad.error().ends_with(" (\"nope\\n\")")) << bad.error();
}

TEST_F(SockExecutor, AGoneLoopIsToldApart) {
  // Replacing the receiver destroys the real one and closes the queue. The send itself then fails,
  // unlike a dropped reply, where the command was taken first, and the two cases have different
  // texts.
  loop_.second = {};
  auto answer = drive(io_, spawn(io_, executor_.channel_send("wecom", "user:u1", "hi")));
  EXPECT_EQ(answer, std::unexpected(std::string("keshd main loop is gone")));
}

// Unset optional fields are written as null here, whereas prepare_session leaves out a missing job
// name. The key order is part of the expected text, with `cmd` at the end.
TEST_F(SockExecutor, PromptAwaitWritesEveryKeyAndReadsTheOutcome) {
  keshd::cron::PromptAwaitRequest request{.job_name = "Nightly",
                                          .session_key = "cron/j/r",
                                          .message = "go",
                                          .model_override = keshd::cron::ModelOverride{"p", "m"},
                                          .timeout_secs = 60};
  std::string seen;
  auto finished =
      with_loop_answer(executor_.prompt_await(request),
                       R"({"ok":true,"result":{"text":"done","session_id":"s1","timed_out":true}})", &seen);
  EXPECT_EQ(seen,
            R"({"job_name":"Nightly","session_key":"cron/j/r","message":"go","working_directory":null,)"
            R"("workspace_root":null,"model_override":{"provider":"p","model":"m"},"agent_type":null,)"
            R"("permission_mode":null,"timeout_secs":60,"idle_timeout_secs":null,"cmd":"prompt-await"})");
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->text, "done");
  EXPECT_TRUE(finished->timed_out);

  // An agent error still counts as an answered call: the result has a value, with the error in
  // agent_error. The text "x" is discarded, and the absent timed_out reads as false.
  auto failed =
      with_loop_answer(executor_.prompt_await(request),
                       R"({"ok":true,"result":{"text":"x","session_id":"s1","agent_error":"boom"}})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->agent_error, std::optional<std::string>("boom"));
  EXPECT_EQ(failed->text, "");
  EXPECT_FALSE(failed->timed_out);
}

// The ready flag is off and no coroutine is driven, so the answer can come from the callback
// alone. An empty channel is treated like a missing one, and a refusal without an error text gets
// a fallback of its own.
TEST_F(SockExecutor, ReplyTokensAreResolvedWithoutTheLoop) {
  ready_->store(false);
  struct Case {
    std::string answer;
    std::expected<std::pair<std::string, std::string>, std::string> result;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"channel":"wecom","to":"user:u1"})",
       std::pair<std::string, std::string>{"wecom", "user:u1"}},
      {R"({"ok":true,"channel":"","to":"user:u1"})",
       std::unexpected(std::string("resolve-reply-token missing channel"))},
      {R"({"ok":true,"channel":"wecom"})", std::unexpected(std::string("resolve-reply-token missing to"))},
      {R"({"ok":false,"error":"missing reply_token"})", std::unexpected(std::string("missing reply_token"))},
      {R"({"ok":false})", std::unexpected(std::string("unknown reply_token error"))},
  };
  for (const auto& c : cases) {
    // The lambda refers to the current case, so it is valid for this iteration only; the next one
    // replaces it before calling the executor again.
    token_answer_ = [&](std::string_view) { return c.answer; };
    EXPECT_EQ(executor_.resolve_reply_token("t"), c.result) << c.answer;
  }
}

}  // namespace
}  // namespace keshd::daemon::server::cron
