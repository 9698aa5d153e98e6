#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "quorval/fileio/unique_fd.hpp"
#include "runtime/pi_rpc/login/login_fixture.hpp"
#include "runtime/pi_rpc/login/registry.hpp"

namespace keshd::runtime::pi_rpc::login {
namespace {

using quorval::fileio::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Everything written to the pipe so far.
std::string drain(const UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

class LoginAnswersTest : public LoginFixture {};

// The checks of an answer, in their order; each failure names itself.
TEST_F(LoginAnswersTest, AnAnswerIsRefusedUnlessItAnswersTheOpenQuestion) {
  struct Case {
    const char* name;
    std::function<void(LoginAnswersTest&)> setup;  // login "L" bound to host A, question "p1" open
    const char* login_id;
    const char* prompt_id;
    LoginErrorKind kind;
    const char* text;
    std::optional<const char*> prompt_after;  // the open question afterwards
  };
  const std::vector<Case> cases = {
      {"unknown login", [](LoginAnswersTest&) {}, "nope", "p1", LoginErrorKind::UnknownLogin,
       "unknown pi login: nope", "p1"},
      {"finished",
       [](LoginAnswersTest& t) { t.feed(t.host_a_, "auth_login_end", R"({"loginId":"L","success":true})"); },
       "L", "p1", LoginErrorKind::AlreadyFinished, "pi login already finished", std::nullopt},
      {"failed with its host",
       [](LoginAnswersTest& t) { t.registry_->fail_on_host_exit(t.host_a_, kHostExitedDuringLogin); }, "L",
       "p1", LoginErrorKind::AlreadyFinished, "pi login already finished", std::nullopt},
      {"no question",
       [](LoginAnswersTest& t) {
         t.feed(t.host_a_, "auth_prompt_cancel", R"({"loginId":"L","promptId":"p1"})");
       },
       "L", "p1", LoginErrorKind::NotWaitingForInput, "pi login is not waiting for input", std::nullopt},
      {"a newer question",
       [](LoginAnswersTest& t) { t.feed(t.host_a_, "auth_prompt", R"({"loginId":"L","promptId":"p2"})"); },
       "L", "p1", LoginErrorKind::PromptSuperseded, "pi login prompt superseded", "p2"},
      {"an id that differs in case", [](LoginAnswersTest&) {}, "L", "P1", LoginErrorKind::PromptSuperseded,
       "pi login prompt superseded", "p1"},
      // The question is closed before the missing host is noticed.
      {"no host any more", [](LoginAnswersTest& t) { t.registry_->attach_client("L", nullptr); }, "L", "p1",
       LoginErrorKind::NotStarted, "pi login has not started yet", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_registry();
    start("L", "anthropic", host_a_);
    feed(host_a_, "auth_prompt", R"({"loginId":"L","promptId":"p1"})");
    c.setup(*this);
    const auto answered = run(registry_->respond(c.login_id, c.prompt_id, "code", false));
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), (LoginError{c.kind, c.text}));
    const std::optional<PendingPrompt> prompt = poll("L").prompt;
    EXPECT_EQ(prompt.has_value(), c.prompt_after.has_value());
    if (prompt && c.prompt_after) {
      EXPECT_EQ(prompt->prompt_id, *c.prompt_after);
    }
  }
}

TEST_F(LoginAnswersTest, AnAnswerIsWrittenToTheLoginsHostAsOneLine) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool cancelled;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a value", "sk-ant-secret", false,
       R"({"type":"auth_prompt_response","loginId":"L","promptId":"p1","value":"sk-ant-secret"})"},
      {"no value", std::nullopt, false,
       R"({"type":"auth_prompt_response","loginId":"L","promptId":"p1","value":""})"},
      {"declined", "ignored", true,
       R"({"type":"auth_prompt_response","loginId":"L","promptId":"p1","cancelled":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_registry();
    Pipe pipe = make_pipe();
    const auto host = PiClient::create(io_.get_executor(), std::move(pipe.write));
    start("L", "anthropic", host);
    feed(host, "auth_prompt", R"({"loginId":"L","promptId":"p1"})");
    const auto answered = run(registry_->respond("L", "p1", c.value, c.cancelled));
    EXPECT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(drain(pipe.read), std::string(c.line) + "\n");
    // Answered once: the question is closed, and a second answer is refused.
    EXPECT_EQ(poll("L").prompt, std::nullopt);
    const auto again = run(registry_->respond("L", "p1", c.value, c.cancelled));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "pi login is not waiting for input");
  }
}

TEST_F(LoginAnswersTest, AnAnswerToAHostThatIsGoneFailsAndTheQuestionStaysClosed) {
  Pipe pipe = make_pipe();
  pipe.read.reset();
  const auto host = PiClient::create(io_.get_executor(), std::move(pipe.write));
  start("L", "anthropic", host);
  feed(host, "auth_prompt", R"({"loginId":"L","promptId":"p1"})");
  const auto answered = run(registry_->respond("L", "p1", "sk-ant-secret", false));
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(),
            (LoginError{LoginErrorKind::Host, "agent error: pi stdin write: Broken pipe (os error 32)"}));
  EXPECT_EQ(poll("L").prompt, std::nullopt);
}

// An answer is activity of the login.
TEST_F(LoginAnswersTest, AnAnswerPutsOffThePruningOfItsLogin) {
  Pipe pipe = make_pipe();
  const auto host = PiClient::create(io_.get_executor(), std::move(pipe.write));
  start("L", "anthropic", host);
  feed(host, "auth_prompt", R"({"loginId":"L","promptId":"p1"})");
  clock_.advance(std::chrono::seconds(3000));
  EXPECT_TRUE(run(registry_->respond("L", "p1", "x", false)).has_value());
  clock_.advance(std::chrono::seconds(3599));
  EXPECT_EQ(registry_->begin("M", "openai"), std::nullopt);
  EXPECT_EQ(registry_->size(), 2u);
}

TEST_F(LoginAnswersTest, ACancelNeedsAKnownLoginBoundToAHost) {
  ASSERT_EQ(registry_->begin("unbound", "anthropic"), std::nullopt);
  struct Case {
    const char* login_id;
    LoginError error;
  };
  const std::vector<Case> cases = {
      {"nope", {LoginErrorKind::UnknownLogin, "unknown pi login: nope"}},
      {"unbound", {LoginErrorKind::NotStarted, "pi login has not started yet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login_id);
    const auto cancelled = run(registry_->cancel(c.login_id));
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), c.error);
  }
  EXPECT_EQ(poll("unbound").status, LoginStatus::Running);
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::login
