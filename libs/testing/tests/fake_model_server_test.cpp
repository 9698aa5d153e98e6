/*
 * Talks to a FakeModelServer with curl as a chat completions client would, both streamed and as
 * one JSON object. Replies come from a handler or a queue, with a default once the queue is empty;
 * events() splits a streamed reply into parsed chunks for checking. Each test starts its own
 * server, so no scripted reply leaks from one to another.
 */
#include "quorval/testing/fake_model_server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorval/testing/subprocess.hpp"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;

// -N turns off curl's output buffering, so chunks are written as they arrive. --max-time ends a
// stream that never finishes.
RunResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-sS", "-N", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// The body is passed as the argument itself, so it must not begin with "@", which curl would take
// as a file name. The bearer token is there to be read back from completions().
RunResult post(const FakeModelServer& server, const std::string& body) {
  return curl({"-H", "Content-Type: application/json", "-H", "Authorization: Bearer sk-test", "--data-binary",
               body, server.base_url() + "/chat/completions"});
}

// The text of every "data:" event but the last ("[DONE]"), parsed.
std::vector<nlohmann::json> events(const std::string& stream) {
  std::vector<nlohmann::json> out;
  std::size_t at = 0;
  while ((at = stream.find("data: ", at)) != std::string::npos) {
    const auto end = stream.find("\n\n", at);
    const std::string data = stream.substr(at + 6, end - at - 6);
    // The prefix "data: " is 6 characters long: for "data: {}" and a blank line, at is 0 and end
    // is 8, which leaves the 2 characters "{}". The search goes on from the blank line, so the
    // same text inside a payload is not taken for a new event. A last event without a blank line
    // is read to the end and stops the loop, since nothing is found from npos.
    at = end;
    if (data != "[DONE]") out.push_back(nlohmann::json::parse(data));
  }
  return out;
}

TEST(FakeModelServer, StreamsScriptedTextAndToolCallsThenTheDefault) {
  auto server = FakeModelServer::start();
  ASSERT_TRUE(server) << server.error().message;
  server->enqueue({.text = {"Hel", "lo"}, .tool_calls = {{"call_1", "bash", R"({"command":"ls"})"}}});

  auto first = post(*server, R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("data: [DONE]\n\n"), std::string::npos);
  const auto parsed = events(first.out);
  // An opening chunk, two text pieces, one tool call and the closing chunk with the finish reason
  // make five.
  ASSERT_EQ(parsed.size(), 5u);
  EXPECT_EQ(parsed[1]["choices"][0]["delta"]["content"], "Hel");
  EXPECT_EQ(parsed[2]["choices"][0]["delta"]["content"], "lo");
  EXPECT_EQ(parsed[3]["choices"][0]["delta"]["tool_calls"][0]["function"]["name"], "bash");
  EXPECT_EQ(parsed[4]["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(parsed[4]["model"], "m1");

  // The queue is empty now, so the default reply answers. With "stream" false the text sits under
  // "message" in one object, not under "delta".
  auto second = post(*server, R"({"model":"m1","stream":false,"messages":[]})");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const auto whole = nlohmann::json::parse(second.out);
  EXPECT_EQ(whole["choices"][0]["message"]["content"], "ok");
  EXPECT_EQ(whole["choices"][0]["finish_reason"], "stop");

  const auto seen = server->completions();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer sk-test");
  EXPECT_EQ(nlohmann::json::parse(seen[0].body)["messages"][0]["content"], "hi");
}

TEST(FakeModelServer, AHeldStreamWaitsForReleaseOrCountsItsClientGone) {
  auto server = FakeModelServer::start();
  ASSERT_TRUE(server) << server.error().message;
  server->enqueue({.text = {"a", "b"}, .hold = true});
  server->enqueue({.text = {"c", "d"}, .hold = true});

  // Released: the whole stream arrives.
  auto child = Child::spawn(
      {"curl", "-sS", "-N", "--data-binary", R"({"stream":true})", server->base_url() + "/chat/completions"});
  // Waiting here makes sure release() acts on a stream that is already held.
  ASSERT_TRUE(server->wait_until_held(10s));
  server->release();
  auto done = child.wait(20s);
  ASSERT_TRUE(done.has_value());
  // Opening chunk, "a", "b" and closing chunk: four, as there is no tool call.
  EXPECT_EQ(events(done->out).size(), 4u);

  // Client killed while held: counted as abandoned.
  auto gone = Child::spawn(
      {"curl", "-sS", "-N", "--data-binary", R"({"stream":true})", server->base_url() + "/chat/completions"});
  ASSERT_TRUE(server->wait_until_held(10s));
  // Ending curl closes its connection while the stream is held, and the server has to notice that
  // without a release().
  gone.stop();
  EXPECT_TRUE(server->wait_for_abandoned(1, 10s));
}

TEST(FakeModelServer, AHandlerAnswersTheRequestsItChoosesWithoutTakingFromTheQueue) {
  auto server = FakeModelServer::start();
  ASSERT_TRUE(server) << server.error().message;
  server->set_handler([](const ModelRequest& request) -> std::optional<ModelReply> {
    // Returning nullopt passes the request on to the queue.
    if (request.body.find("title") == std::string::npos) return std::nullopt;
    return ModelReply{.text = {"A title"}};
  });
  server->enqueue({.text = {"queued"}});
  auto title = post(*server, R"({"stream":false,"messages":[{"role":"user","content":"a title please"}]})");
  EXPECT_EQ(nlohmann::json::parse(title.out)["choices"][0]["message"]["content"], "A title");
  // "queued" was already waiting when the title request came, so getting it here shows the
  // handler's answer took nothing from the queue.
  auto main = post(*server, R"({"stream":false,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(nlohmann::json::parse(main.out)["choices"][0]["message"]["content"], "queued");
}

TEST(FakeModelServer, AnswersErrorsModelsAndUnknownPaths) {
  auto server = FakeModelServer::start();
  ASSERT_TRUE(server) << server.error().message;
  server->enqueue({.status = 429, .error_body = R"({"error":{"message":"slow down"}})"});
  // Without -f curl prints the body of an error answer too, so the message and the status both
  // land in the same output.
  auto limited =
      curl({"-w", "%{http_code}", "--data-binary", "{}", server->base_url() + "/chat/completions"});
  EXPECT_NE(limited.out.find("slow down"), std::string::npos);
  EXPECT_NE(limited.out.find("429"), std::string::npos);

  auto models = curl({server->base_url() + "/models"});
  EXPECT_EQ(nlohmann::json::parse(models.out)["data"][0]["id"], "fake-model");

  // Uses url() rather than base_url(), so the path lies outside the API prefix.
  auto missing = curl({"-o", "/dev/null", "-w", "%{http_code}", server->url() + "/nothing"});
  EXPECT_EQ(missing.out, "404");
}

}  // namespace
}  // namespace quorval::testing
