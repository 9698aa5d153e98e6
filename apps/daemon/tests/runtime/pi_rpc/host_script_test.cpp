// The multi-session host script, run for real: the pinned Node.js and coding
// agent against a loopback model server, driven over its pipes as keshd
// drives it.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "runtime/pi_rpc/host_fixture.hpp"

namespace keshd::testing {
namespace {

namespace fs = std::filesystem;
using quorval::testing::ModelReply;

// An extension of the test's own: dialogs, and the session actions the host
// must refuse. It also prints to standard output, which must never reach
// the protocol stream.
constexpr const char* kTestExtension = R"(
export default function (pi) {
  console.log("stray line from the test extension");
  pi.registerCommand("ask", {
    description: "Asks for a confirmation",
    handler: async (args, ctx) => {
      pi.getFlag("quorval-test");  // the extension API shared by every session
      const ok = await ctx.ui.confirm("Allow?", args);
      ctx.ui.notify(`answer=${ok} for ${args}`, "info");
    },
  });
  pi.registerCommand("ask-briefly", {
    description: "Asks with a short time-out",
    handler: async (args, ctx) => {
      const ok = await ctx.ui.confirm("Allow?", args, { timeout: 50 });
      ctx.ui.notify(`answer=${ok} for ${args}`, "info");
    },
  });
  pi.registerCommand("reload", {
    description: "Reloads the extensions",
    handler: async (_args, ctx) => { await ctx.reload(); },
  });
  pi.registerCommand("replace", {
    description: "Asks for another session",
    handler: async (_args, ctx) => {
      const fresh = await ctx.newSession();
      const switched = await ctx.switchSession("/tmp/elsewhere.jsonl");
      ctx.ui.notify(`new=${fresh.cancelled} switch=${switched.cancelled}`, "info");
    },
  });
}
)";

// Adds to the fixture what the tests below share: a launch with the test extension loaded, and
// helpers that pick out records by session id, since one host serves several sessions over one
// stream. The waiting helpers return an optional, which is empty when no matching record came, so
// a test checks it before reading from it.
class HostScript : public HostFixture {
 protected:
  // Writes the extension into the test's temporary home before the launch, because the host loads
  // it while starting: a path that names no file ends the start with a host_error.
  std::unique_ptr<HostProcess> launch_with_extension() {
    const fs::path extension = temp_.home() / "ext" / "test-extension.ts";
    test_files::write_file(extension, kTestExtension);
    return launch({"--extension", extension.string()});
  }

  // The text the turn of `session` streamed, from its text deltas.
  static std::string streamed_text(const HostProcess& host, const std::string& session) {
    std::string text;
    // Joins the text deltas in the order they came, so "Hel" and "lo" give "Hello"; updates of
    // another kind are skipped. It does not wait, so call it after the agent_end of the turn, when
    // the deltas are all in.
    for (const auto& r : host.all(session_event("message_update", session))) {
      const Json& event = r["assistantMessageEvent"];
      if (event.value("type", "") == "text_delta") text += event.value("delta", "");
    }
    return text;
  }

  // Waits for a notify record with exactly this text in this session. It takes no starting mark,
  // so an earlier record with the same text would satisfy it; the tests therefore give each
  // command an argument of its own, which the extension repeats in its message.
  static std::optional<Json> notification(HostProcess& host, const std::string& session,
                                          const std::string& message) {
    return host.wait_for([&](const Json& r) {
      return r.value("type", "") == "extension_ui_request" && r.value("method", "") == "notify" &&
             r.value("sessionId", "") == session && r.value("message", "") == message;
    });
  }

  // Waits for a confirmation request raised in `session`. With `from` at 0 the search covers the
  // records already received, so a second dialog of the same session needs a mark taken before it
  // is raised, or the first one is found again.
  static std::optional<Json> dialog(HostProcess& host, const std::string& session, std::size_t from = 0) {
    return host.wait_for(
        [&](const Json& r) {
          return r.value("type", "") == "extension_ui_request" && r.value("method", "") == "confirm" &&
                 r.value("sessionId", "") == session;
        },
        HostProcess::kGuard, from);
  }

  // Sends a prompt and checks that it was accepted. The answer does not mean the turn is over: it
  // comes even while the model's reply is held back, so callers go on to wait for agent_end. Tests
  // that must answer a dialog use send() instead, so that they do not wait for the prompt's answer
  // first.
  static void prompt(HostProcess& host, const std::string& session, const std::string& message) {
    Json response = host.request({{"type", "prompt"}, {"sessionId", session}, {"message", message}});
    EXPECT_EQ(response.value("success", false), true) << response.dump();
    EXPECT_FALSE(response.contains("data")) << response.dump();
  }
};

TEST_F(HostScript, AnnouncesItselfAndAnswersPing) {
  auto host = launch();
  ASSERT_TRUE(host);
  // The announcement has to be the very first record, not just one among them.
  const Json ready = host->records().front();
  EXPECT_EQ(ready["type"], "host_ready");
  EXPECT_EQ(ready["protocol"], 1);
  // An exact version: moving to another release of the agent means changing it here and in the
  // ping answer below.
  EXPECT_EQ(ready["piVersion"], "1.5.0");
  const Json ping = ok(*host, {{"type", "ping"}});
  // Compares the whole object, so a field added to the ping answer fails here too. A host that has
  // just started has no session open.
  EXPECT_EQ(ping, Json({{"protocol", 1}, {"piVersion", "1.5.0"}, {"sessions", 0}}));
  EXPECT_EQ(ok(*host, {{"type", "get_available_models"}})["models"][0]["id"], "fake-model");
}

TEST_F(HostScript, AnswersEveryBadLineAndKeepsServing) {
  auto host = launch();
  ASSERT_TRUE(host);
  // Six lines go in and four answers come out: a parse failure, an unknown command for the array,
  // the bogus type, and the ping. The line of spaces counts as blank here, while read_host_line,
  // on the daemon's side, takes such a line as not JSON.
  ASSERT_TRUE(host->write_line("{not json"));
  ASSERT_TRUE(host->write_line("   "));
  ASSERT_TRUE(host->write_line(""));
  ASSERT_TRUE(host->write_line("[1,2]"));
  ASSERT_TRUE(host->write_line(R"({"type":"bogus","id":"kesh-90"})"));
  ASSERT_TRUE(host->write_line(R"({"type":"ping","id":"kesh-91"})"
                               "\r"));
  // The ping is the last line written, so its answer shows that the lines before it were dealt
  // with. The checks by index below rely on answers coming in the order of the lines.
  ASSERT_TRUE(host->wait_for([](const Json& r) { return r.value("id", "") == "kesh-91"; }));

  const auto responses = host->all(of_type("response"));
  ASSERT_EQ(responses.size(), 4u) << "the blank lines are not answered";
  // A line that could not be parsed has no id to give back, so its answer carries none.
  EXPECT_FALSE(responses[0].contains("id"));
  EXPECT_EQ(responses[0]["command"], "parse");
  EXPECT_EQ(responses[0]["success"], false);
  EXPECT_TRUE(responses[0]["error"].get<std::string>().starts_with("Failed to parse command: "))
      << responses[0];
  // The array is valid JSON and so passes the parser, but it has no type to name, hence "unknown"
  // and not "parse".
  EXPECT_EQ(responses[1]["command"], "unknown");
  EXPECT_EQ(responses[1]["success"], false);
  // When the line can be read, the answer repeats its id and type, even though the command does
  // not exist; that is how a caller matches the failure to its request.
  EXPECT_EQ(responses[2], Json({{"id", "kesh-90"},
                                {"type", "response"},
                                {"command", "bogus"},
                                {"success", false},
                                {"error", "Unknown command: bogus"}}));
  EXPECT_EQ(responses[3]["success"], true) << "a line ending in CR LF is one command";
}

TEST_F(HostScript, CutsLinesOnlyAtLineFeeds) {
  auto host = launch();
  ASSERT_TRUE(host);
  const std::string session = new_session(*host);
  // U+2028 inside a string is not a line end, and a character split across
  // two writes is read whole.
  const std::string line = R"({"type":"prompt","id":"kesh-50","sessionId":")" + session +
                           "\",\"message\":\"caf\xC3\xA9 \xE2\x80\xA8 next\"}\n";
  // Finds the second byte of the é, which is C3 A9 in UTF-8. The first write thus ends in C3 and
  // the second begins with A9, so a host that decoded each chunk by itself would damage the
  // character.
  const std::size_t split = line.find("\xA9");
  // One write (atomic on a pipe) with a whole ping and half the prompt line:
  // the ping's answer shows it was read before the rest is written.
  ASSERT_TRUE(host->write_raw(R"({"type":"ping","id":"kesh-49"})"
                              "\n" +
                              line.substr(0, split)));
  ASSERT_TRUE(host->wait_for([](const Json& r) { return r.value("id", "") == "kesh-49"; }));
  ASSERT_TRUE(host->write_raw(line.substr(split)));
  const auto answer = host->wait_for([](const Json& r) { return r.value("id", "") == "kesh-50"; });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["success"], true) << *answer;
  ASSERT_TRUE(host->wait_for(session_event("agent_end", session))) << host->err();
  ASSERT_FALSE(server_->completions().empty());
  // Looks at what the model server received, the far end of the path: the answer to the prompt
  // alone would not show whether the text arrived undamaged.
  const Json body = Json::parse(server_->completions().back().body);
  // dump() leaves characters outside ASCII as they are by default, so the search can use the same
  // UTF-8 bytes that were sent.
  EXPECT_NE(body["messages"].dump().find("caf\xC3\xA9 \xE2\x80\xA8 next"), std::string::npos)
      << body["messages"];
}

TEST_F(HostScript, RefusesSessionCommandsItCannotServe) {
  auto host = launch();
  ASSERT_TRUE(host);
  const std::string session = new_session(*host);
  struct Case {
    Json command;
    std::string error;
  };
  // A missing field and a wrong value are both covered. A command without a sessionId is refused
  // like one with an unknown id, and the text then names it as "undefined".
  const std::vector<Case> cases{
      {{{"type", "prompt"}, {"sessionId", "pi:/nowhere.jsonl"}, {"message", "hi"}},
       "Unknown sessionId: pi:/nowhere.jsonl"},
      {{{"type", "get_state"}}, "Unknown sessionId: undefined"},
      {{{"type", "open_session"}}, "sessionPath is required"},
      {{{"type", "fork_session"}, {"forkLeafId", "x"}}, "parentSessionPath is required"},
      {{{"type", "fork_session"}, {"parentSessionPath", "/a.jsonl"}}, "forkLeafId is required"},
      {{{"type", "get_entries"}, {"sessionId", session}, {"since", "no-such-entry"}},
       "Entry not found: no-such-entry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(*host, c.command), c.error) << c.command;
  }
  // Closing a session that is not open is no error: the command succeeds and says that nothing was
  // closed.
  EXPECT_EQ(ok(*host, {{"type", "close_session"}, {"sessionId", "pi:/nowhere.jsonl"}}),
            Json({{"closed", false}}));
  // The session opened at the start is still the one session: none of the refused commands opened
  // another or closed it.
  EXPECT_EQ(ok(*host, {{"type", "ping"}})["sessions"], 1);
}

TEST_F(HostScript, TwoSessionsStreamTheirTurnsUnderTheirOwnIds) {
  auto host = launch();
  ASSERT_TRUE(host);
  const std::string first = new_session(*host);
  const std::string second = new_session(*host);
  ASSERT_NE(first, second);
  // A session id is "pi:" followed by the path of the session's file. The tests rely on this when
  // they take substr(3) of an id to get the path.
  ASSERT_TRUE(first.starts_with("pi:" + sessions_.string() + "/")) << first;
  EXPECT_EQ(ok(*host, {{"type", "ping"}})["sessions"], 2);

  // The reply is queued before the prompt that uses it. The first turn also ends before "Bye" is
  // queued, so there is no doubt which session gets which reply.
  server_->enqueue(ModelReply{.text = {"Hel", "lo"}});
  prompt(*host, first, "greet me");
  const auto first_end = host->wait_for(session_event("agent_end", first));
  ASSERT_TRUE(first_end) << host->err();
  server_->enqueue(ModelReply{.text = {"Bye"}});
  prompt(*host, second, "leave");
  ASSERT_TRUE(host->wait_for(session_event("agent_end", second))) << host->err();

  EXPECT_EQ(streamed_text(*host, first), "Hello");
  EXPECT_EQ(streamed_text(*host, second), "Bye");
  // Checks the raw text of the lines, because the place of a key in a line cannot be seen by
  // looking the key up in the parsed record.
  for (const auto& line : host->lines()) {
    if (line.find(R"("type":"message_update")") != std::string::npos) {
      EXPECT_TRUE(line.starts_with(R"({"sessionId":)")) << "the session is named first: " << line;
    }
  }
  for (const auto& r : host->all(of_type("message_update"))) {
    EXPECT_FALSE(r["assistantMessageEvent"].contains("partial")) << r;
    EXPECT_FALSE(r.contains("message")) << "the wire carries deltas only";
  }
  // Apart from answers and the announcement, a record must name one of the two sessions; one
  // without a sessionId reads as "" here and fails as well.
  for (const auto& r : host->records()) {
    const std::string type = r.value("type", "");
    if (type != "response" && type != "host_ready") {
      EXPECT_TRUE(r.value("sessionId", "") == first || r.value("sessionId", "") == second) << r;
    }
  }
  // The updates carry deltas, so the complete text is to be found in message_end. The role is part
  // of the match so that a message_end for the user's prompt is not taken instead.
  const auto message_end = host->wait_for([&](const Json& r) {
    return r.value("type", "") == "message_end" && r.value("sessionId", "") == first &&
           r["message"].value("role", "") == "assistant";
  });
  ASSERT_TRUE(message_end);
  EXPECT_EQ((*message_end)["message"]["content"][0]["text"], "Hello");

  // The first session has had no other turn since its agent_end, so its current leaf must still be
  // the one that record named.
  const Json entries = ok(*host, {{"type", "get_entries"}, {"sessionId", first}});
  EXPECT_EQ((*first_end)["leafId"], entries["leafId"]) << "agent_end carries the leaf of the finished turn";
  // The file is read from the path inside the id. It must hold this session's prompt and nothing
  // of the second session's.
  const std::string first_file = test_files::read_file(first.substr(3));
  EXPECT_NE(first_file.find("greet me"), std::string::npos);
  EXPECT_EQ(first_file.find("leave"), std::string::npos)
      << "one session's turn never lands in another's file";
  EXPECT_EQ(host->stray_lines(), std::vector<std::string>());
}

TEST_F(HostScript, ReportsStateEntriesAndModels) {
  auto host = launch();
  ASSERT_TRUE(host);
  const std::string session = new_session(*host);
  const Json state = ok(*host, {{"type", "get_state"}, {"sessionId", session}});
  EXPECT_EQ(state["model"]["provider"], "fake");
  EXPECT_EQ(state["model"]["id"], "fake-model");
  EXPECT_EQ(state["isStreaming"], false);
  EXPECT_EQ("pi:" + state.value("sessionFile", ""), session);
  EXPECT_EQ(state["messageCount"], 0);

  const Json all = ok(*host, {{"type", "get_entries"}, {"sessionId", session}});
  // A new session already has entries although its message count is 0, so the two numbers are not
  // interchangeable.
  ASSERT_FALSE(all["entries"].empty());
  const std::string first_id = all["entries"][0]["id"];
  const Json after = ok(*host, {{"type", "get_entries"}, {"sessionId", session}, {"since", first_id}});
  // `since` leaves out the entry it names: of three entries, asking since the first returns two.
  EXPECT_EQ(after["entries"].size() + 1, all["entries"].size());

  const Json model =
      ok(*host,
         {{"type", "set_model"}, {"sessionId", session}, {"provider", "fake"}, {"modelId", "fake-model"}});
  EXPECT_EQ(model["id"], "fake-model");
  // The expected text stops where the sign-in details begin, so their wording is left open; the
  // check after it makes sure that the key itself is not among them.
  const std::string missing = error_of(
      *host, {{"type", "set_model"}, {"sessionId", session}, {"provider", "fake"}, {"modelId", "absent"}});
  EXPECT_TRUE(
      missing.starts_with("Model not found: fake/absent (available providers=[fake]; "
                          "fake registered models=1; fake auth={"))
      << missing;
  EXPECT_EQ(missing.find("fake-key"), std::string::npos) << "no credential in the detail";

  // A model added to the custom-model file behind the host's back is found
  // by the refresh that set_model makes before giving up.
  std::string models = test_files::read_file(models_path());
  // Must match the entry in the fixture's model file character for character. If it is not found,
  // replace() is given npos and throws std::out_of_range, so a change to that file needs the same
  // change here.
  const std::string entry = R"({"id": "fake-model", "name": "Fake Model"})";
  models.replace(models.find(entry), entry.size(), entry + R"(, {"id": "fake-model-2", "name": "Second"})");
  test_files::write_file(models_path(), models);
  EXPECT_EQ(ok(*host, {{"type", "set_model"},
                       {"sessionId", session},
                       {"provider", "fake"},
                       {"modelId", "fake-model-2"}})["id"],
            "fake-model-2");
  // The log line shows that the model came from the refresh and was not already known to the host.
  EXPECT_TRUE(host->wait_for_err("set_model: fake/fake-model-2 found after a refresh"));
}

TEST_F(HostScript, ResumesASessionFromItsFileAfterARestart) {
  // Declared outside the block because the id has to outlive the first host; the second one is
  // told which file to open from it.
  std::string session;
  {
    auto host = launch();
    ASSERT_TRUE(host);
    session = new_session(*host);
    server_->enqueue(ModelReply{.text = {"the first answer"}});
    prompt(*host, session, "the first question");
    ASSERT_TRUE(host->wait_for(session_event("agent_end", session))) << host->err();
    // Ending the input lets the host finish by itself, and waiting for its exit means the second
    // host opens a file that the first no longer writes to.
    host->close_input();
    EXPECT_EQ(host->wait_exit(), 0);
  }
  auto host = launch();
  ASSERT_TRUE(host);
  const Json opened = ok(*host, {{"type", "open_session"}, {"sessionPath", session.substr(3)}});
  EXPECT_EQ(opened["sessionId"], session);
  EXPECT_EQ(opened["sessionFile"], session.substr(3));
  // Nothing was reused: this process had not opened the file before, so the session was loaded
  // from disk.
  EXPECT_EQ(opened["reused"], false);
  EXPECT_TRUE(opened.contains("piSessionId"));
  EXPECT_TRUE(opened.contains("leafId"));

  // Opening the same file again hands back the session already open, with the same piSessionId,
  // rather than a second one writing to the same file.
  const Json again = ok(*host, {{"type", "open_session"}, {"sessionPath", session.substr(3)}});
  EXPECT_EQ(again["sessionId"], session);
  EXPECT_EQ(again["reused"], true);
  EXPECT_EQ(again["piSessionId"], opened["piSessionId"]);
  EXPECT_EQ(ok(*host, {{"type", "ping"}})["sessions"], 1) << "one agent session per file";

  prompt(*host, session, "the second question");
  // No mark is needed: this is a new process with records of its own, so the agent_end of the
  // first question is not among them.
  ASSERT_TRUE(host->wait_for(session_event("agent_end", session))) << host->err();
  const auto completions = server_->completions();
  // The model server outlives both hosts and has seen one request from each. The last must carry
  // the earlier question and answer, which the second host can have taken only from the file.
  ASSERT_EQ(completions.size(), 2u);
  const Json body = Json::parse(completions.back().body);
  const std::string messages = body["messages"].dump();
  EXPECT_NE(messages.find("the first question"), std::string::npos) << messages;
  EXPECT_NE(messages.find("the first answer"), std::string::npos) << messages;
  EXPECT_NE(messages.find("the second question"), std::string::npos) << messages;
}

TEST_F(HostScript, AbortEndsTheHeldTurnOfThatSessionOnly) {
  auto host = launch();
  ASSERT_TRUE(host);
  const std::string busy = new_session(*host);
  const std::string other = new_session(*host);
  // The reply stops after its first piece, which keeps the turn open for as long as the test needs
  // it.
  server_->enqueue(ModelReply{.text = {"partial ", "never sent"}, .hold = true});
  prompt(*host, busy, "start something long");
  // Both waits are needed: the first shows that the server is holding the reply, the second that
  // the host has already passed on the first piece.
  ASSERT_TRUE(server_->wait_until_held(HostProcess::kGuard));
  ASSERT_TRUE(host->wait_for(session_event("message_update", busy)));

  // Mid-turn, a prompt must say how it joins the turn: without that its
  // pre-flight fails, with "steer" it is queued.
  const Json refused = host->request({{"type", "prompt"}, {"sessionId", busy}, {"message", "interrupting"}});
  EXPECT_EQ(refused.value("success", true), false) << refused;
  EXPECT_NE(refused.value("error", "").find("streamingBehavior"), std::string::npos) << refused;
  const Json steered = host->request(
      {{"type", "prompt"}, {"sessionId", busy}, {"message", "steering"}, {"streamingBehavior", "steer"}});
  EXPECT_EQ(steered.value("success", false), true) << steered;

  // Aborting the idle session succeeds. Its answer has arrived by the time of the next check, so
  // an agent_end that it had wrongly caused by then in the busy session would show.
  ok(*host, {{"type", "abort"}, {"sessionId", other}});
  EXPECT_FALSE(host->all(session_event("agent_end", busy)).size())
      << "an abort of one session leaves the others";
  ok(*host, {{"type", "abort"}, {"sessionId", busy}});
  ASSERT_TRUE(host->wait_for(session_event("agent_end", busy))) << host->err();
  // The abort must reach the model server too: the held request is given up, not left running
  // behind a turn that looks finished.
  EXPECT_TRUE(server_->wait_for_abandoned(1, HostProcess::kGuard));
  EXPECT_EQ(ok(*host, {{"type", "get_state"}, {"sessionId", busy}})["isStreaming"], false);

  // The aborted turn has already left an agent_end for this session. Without the mark the wait
  // below would find that one and return before the new turn had ended.
  const std::size_t mark = host->mark();
  prompt(*host, busy, "and again");
  EXPECT_TRUE(host->wait_for(session_event("agent_end", busy), HostProcess::kGuard, mark)) << host->err();
  // Looks through the whole run for further answers to the refused and the steered prompt, since
  // the abort and the later turn could have produced a second one.
  for (const std::string& id : {refused.value("id", ""), steered.value("id", "")}) {
    EXPECT_EQ(host->all([&](const Json& r) { return r.value("id", "") == id; }).size(), 1u)
        << "one answer each";
  }
}

TEST_F(HostScript, DialogsAreAnsweredInTheSessionThatRaisedThem) {
  auto host = launch_with_extension();
  ASSERT_TRUE(host);
  const std::string first = new_session(*host);
  const std::string second = new_session(*host);

  // Sent with an id chosen here and not through prompt(), because the command handler waits for
  // the dialog, which the test has yet to answer. The id lets the answer be found later.
  ASSERT_TRUE(host->send(
      {{"type", "prompt"}, {"id", "kesh-101"}, {"sessionId", second}, {"message", "/ask from-second"}}));
  const auto second_dialog = dialog(*host, second);
  ASSERT_TRUE(second_dialog) << host->err();
  // The first session's dialog is raised while the second's is still open, so two are pending in
  // one host at the same time.
  ASSERT_TRUE(host->send(
      {{"type", "prompt"}, {"id", "kesh-102"}, {"sessionId", first}, {"message", "/ask from-first"}}));
  const auto first_dialog = dialog(*host, first);
  ASSERT_TRUE(first_dialog) << host->err();
  EXPECT_EQ((*second_dialog)["message"], "from-second");
  EXPECT_EQ((*first_dialog)["message"], "from-first");
  EXPECT_EQ((*first_dialog)["title"], "Allow?");

  // Answered in the opposite order: each answer reaches its own dialog.
  ASSERT_TRUE(
      host->send({{"type", "extension_ui_response"}, {"id", (*first_dialog)["id"]}, {"confirmed", false}}));
  ASSERT_TRUE(
      host->send({{"type", "extension_ui_response"}, {"id", (*second_dialog)["id"]}, {"confirmed", true}}));
  EXPECT_TRUE(notification(*host, second, "answer=true for from-second"));
  EXPECT_TRUE(notification(*host, first, "answer=false for from-first"));
  // With its dialog settled, the prompt that raised it must have been answered as a success.
  EXPECT_TRUE(host->wait_for(
      [](const Json& r) { return r.value("id", "") == "kesh-101" && r.value("success", false); }));

  // A second answer to a settled dialog is only logged.
  ASSERT_TRUE(
      host->send({{"type", "extension_ui_response"}, {"id", (*second_dialog)["id"]}, {"confirmed", true}}));
  EXPECT_TRUE(host->wait_for_err("extension_ui_response for unknown request " +
                                 (*second_dialog)["id"].get<std::string>()));

  // A dialog whose time-out passes settles with the default answer.
  ASSERT_TRUE(host->send(
      {{"type", "prompt"}, {"id", "kesh-103"}, {"sessionId", first}, {"message", "/ask-briefly quick"}}));
  EXPECT_TRUE(notification(*host, first, "answer=false for quick"));

  // The commands of an extension are listed with their source. The search compares whole objects,
  // so a changed description or an extra field fails it.
  const Json commands = ok(*host, {{"type", "get_commands"}, {"sessionId", first}});
  EXPECT_NE(
      std::find(commands["commands"].begin(), commands["commands"].end(),
                Json({{"name", "ask"}, {"description", "Asks for a confirmation"}, {"source", "extension"}})),
      commands["commands"].end())
      << commands;

  EXPECT_EQ(host->stray_lines(), std::vector<std::string>())
      << "an extension's console output never reaches stdout";
  // The stray line must have been printed somewhere, or the check above would prove nothing: it
  // turns up on standard error instead.
  EXPECT_NE(host->err().find("stray line from the test extension"), std::string::npos);
}

TEST_F(HostScript, ClosingASessionCancelsItsDialogAndLeavesTheOthersWorking) {
  auto host = launch_with_extension();
  ASSERT_TRUE(host);
  const std::string closing = new_session(*host);
  const std::string staying = new_session(*host);
  ASSERT_TRUE(host->send(
      {{"type", "prompt"}, {"id", "kesh-101"}, {"sessionId", closing}, {"message", "/ask pending"}}));
  const auto pending = dialog(*host, closing);
  ASSERT_TRUE(pending);

  // The first close ends the session although its dialog is still open; the second finds nothing
  // to close, and other commands then treat the id as unknown.
  EXPECT_EQ(ok(*host, {{"type", "close_session"}, {"sessionId", closing}}), Json({{"closed", true}}));
  EXPECT_EQ(ok(*host, {{"type", "close_session"}, {"sessionId", closing}}), Json({{"closed", false}}));
  EXPECT_EQ(error_of(*host, {{"type", "get_state"}, {"sessionId", closing}}),
            "Unknown sessionId: " + closing);
  // The dialog went away with its session, so a late answer to it is logged like one to a settled
  // dialog and has no other effect.
  ASSERT_TRUE(host->send({{"type", "extension_ui_response"}, {"id", (*pending)["id"]}, {"confirmed", true}}));
  EXPECT_TRUE(
      host->wait_for_err("extension_ui_response for unknown request " + (*pending)["id"].get<std::string>()));
  EXPECT_EQ(ok(*host, {{"type", "ping"}})["sessions"], 1);

  // The extensions of the session left open still work: closing one session
  // retired only that session's extension runner.
  const std::size_t mark = host->mark();
  ASSERT_TRUE(host->send(
      {{"type", "prompt"}, {"id", "kesh-102"}, {"sessionId", staying}, {"message", "/ask still-here"}}));
  // Accepts an extension error as well as the dialog, so that a broken runner is reported at once
  // with its record; waiting for the dialog alone would run into the time limit and say nothing
  // about the cause.
  const auto live = host->wait_for(
      [&](const Json& r) {
        const std::string type = r.value("type", "");
        return r.value("sessionId", "") == staying &&
               (type == "extension_error" ||
                (type == "extension_ui_request" && r.value("method", "") == "confirm"));
      },
      HostProcess::kGuard, mark);
  ASSERT_TRUE(live) << host->err();
  ASSERT_EQ((*live)["type"], "extension_ui_request") << *live;
  ASSERT_TRUE(host->send({{"type", "extension_ui_response"}, {"id", (*live)["id"]}, {"confirmed", true}}));
  EXPECT_TRUE(notification(*host, staying, "answer=true for still-here")) << host->err();
  EXPECT_EQ(host->all(session_event("extension_error", staying)), std::vector<Json>()) << host->err();

  // The closed session reopens from its file.
  const Json reopened = ok(*host, {{"type", "open_session"}, {"sessionPath", closing.substr(3)}});
  EXPECT_EQ(reopened["sessionId"], closing);
  // Closing dropped the session from the host, so it is loaded again from its file and not reused.
  EXPECT_EQ(reopened["reused"], false);
}

TEST_F(HostScript, ExtensionsCannotReloadOrReplaceSessions) {
  auto host = launch_with_extension();
  ASSERT_TRUE(host);
  const std::string session = new_session(*host);
  // The prompt itself is accepted even though the command fails: the failure of the handler comes
  // as an extension_error record of the session, not as the prompt's answer.
  prompt(*host, session, "/reload");
  const auto error = host->wait_for(session_event("extension_error", session));
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["error"], "ctx.reload() is not supported in the Quorval pi host");
  EXPECT_EQ((*error)["event"], "command");

  prompt(*host, session, "/replace");
  // The two values are the `cancelled` flags that the extension got back, so "true" means refused:
  // neither a new session nor a switch took place.
  EXPECT_TRUE(notification(*host, session, "new=true switch=true"));
  const Json ping = ok(*host, {{"type", "ping"}});
  EXPECT_EQ(ping["sessions"], 1);
  // The id still leads to the same file, so the refused actions did not swap the session
  // underneath it.
  EXPECT_EQ(ok(*host, {{"type", "get_state"}, {"sessionId", session}})["sessionFile"], session.substr(3));
}

TEST_F(HostScript, ForkWritesABranchWithoutOpeningIt) {
  auto host = launch();
  ASSERT_TRUE(host);
  const std::string parent = new_session(*host);
  prompt(*host, parent, "something to branch from");
  const auto end = host->wait_for(session_event("agent_end", parent));
  ASSERT_TRUE(end) << host->err();
  // The leaf that agent_end names is the point to branch from; it is passed on as forkLeafId.
  const std::string leaf = (*end)["leafId"];

  // The parent is named by its file and not by its session id, unlike in the commands that work on
  // an open session.
  const Json fork =
      ok(*host, {{"type", "fork_session"}, {"parentSessionPath", parent.substr(3)}, {"forkLeafId", leaf}});
  const std::string file = fork["sessionFile"];
  EXPECT_EQ(fork["sessionId"], "pi:" + file);
  // The branch keeps the id of the leaf it was cut at, but lives in a new file beside the
  // parent's.
  EXPECT_EQ(fork["leafId"], leaf);
  EXPECT_NE(file, parent.substr(3));
  EXPECT_EQ(fs::path(file).parent_path(), sessions_);
  EXPECT_NE(test_files::read_file(file).find("something to branch from"), std::string::npos);
  EXPECT_EQ(ok(*host, {{"type", "ping"}})["sessions"], 1) << "a fork is not opened";
  // An unknown leaf must be refused; the wording of the error is left open.
  EXPECT_NE(
      error_of(*host,
               {{"type", "fork_session"}, {"parentSessionPath", parent.substr(3)}, {"forkLeafId", "nope"}}),
      "");
}

TEST_F(HostScript, EndOfInputPersistsTheInterruptedTurnAndExitsZero) {
  auto host = launch();
  ASSERT_TRUE(host);
  const std::string session = new_session(*host);
  server_->enqueue(ModelReply{.text = {"half ", "never"}, .hold = true});
  prompt(*host, session, "a turn cut short");
  // Makes sure the turn is under way before the input ends; otherwise the host might exit before
  // there was anything to interrupt.
  ASSERT_TRUE(server_->wait_until_held(HostProcess::kGuard));
  // Commands read before the end are still answered, on both queues.
  ASSERT_TRUE(host->write_line(R"({"type":"auth_list","id":"kesh-98"})"));
  // auth_list names no session and get_state names the busy one, so the two commands differ in
  // what they have to wait for.
  ASSERT_TRUE(host->write_line(R"({"type":"get_state","id":"kesh-99","sessionId":")" + session + R"("})"));
  host->close_input();
  EXPECT_EQ(host->wait_exit(), 0) << host->err();
  // Counts the successful answers after the exit, when no more can come: one for each command,
  // neither lost nor repeated.
  for (const std::string id : {"kesh-98", "kesh-99"}) {
    EXPECT_EQ(
        host->all([&](const Json& r) { return r.value("id", "") == id && r.value("success", false); }).size(),
        1u)
        << id;
  }
  // The model never finished its reply, yet the user's message must be in the file, so that the
  // session can be resumed with it.
  EXPECT_NE(test_files::read_file(session.substr(3)).find("a turn cut short"), std::string::npos);
  EXPECT_EQ(host->err().find("uncaught"), std::string::npos) << host->err();
}

TEST_F(HostScript, SignalsEndTheHostWithTheirStatus) {
  // The status is 128 plus the number of the signal: SIGTERM is 15 and gives 143, SIGHUP is 1 and
  // gives 129. The signal ends the host, so each round launches its own.
  for (const auto& [sig, status] : std::vector<std::pair<int, int>>{{SIGTERM, 143}, {SIGHUP, 129}}) {
    auto host = launch();
    ASSERT_TRUE(host);
    // The id is not needed; the call is there so that the signal meets a host with an open
    // session.
    new_session(*host);
    host->signal(sig);
    EXPECT_EQ(host->wait_exit(), status) << host->err();
  }
}

TEST_F(HostScript, StartupFailuresAreOneHostErrorAndStatusOne) {
  const fs::path broken = temp_.home() / "ext" / "broken.ts";
  test_files::write_file(broken, "export default function (pi) { this is not javascript");
  struct Case {
    std::vector<std::string> argv;
    std::string error_start;
  };
  const std::string node = toolchain_.node().string();
  // The first three argument lists are written out in full, so that a required argument can be
  // left out or point nowhere. The last two come from host_argv, get past the package import and
  // fail in the next stage, when the extension is loaded.
  const std::vector<Case> cases{
      {{node, script_.string(), "--cwd", worktree_.string()},
       "pi package import failed: --pi-package is required"},
      {{node, script_.string(), "--pi-package", toolchain_.package_root().string()},
       "pi package import failed: --cwd is required"},
      {{node, script_.string(), "--pi-package", (temp_.home() / "no-package").string(), "--cwd",
        worktree_.string()},
       "pi package import failed: "},
      {host_argv({"--extension", broken.string()}), "pi services init failed: Failed to load extension"},
      {host_argv({"--extension", (temp_.home() / "ext" / "missing.ts").string()}),
       "pi services init failed: Failed to load extension"},
  };
  for (const auto& c : cases) {
    // Started directly and not through launch(), since the case gives the whole argument list and
    // no host_ready is to be expected.
    auto host = HostProcess::start(c.argv, host_env());
    ASSERT_TRUE(host) << host.error();
    // The exit is awaited before the records are counted, so the count is that of a finished
    // process.
    EXPECT_EQ((*host)->wait_exit(), 1) << (*host)->err();
    const auto records = (*host)->records();
    // One record in all: the error replaces the announcement and does not follow it.
    ASSERT_EQ(records.size(), 1u) << (*host)->err();
    EXPECT_EQ(records[0]["type"], "host_error");
    EXPECT_TRUE(records[0]["error"].get<std::string>().starts_with(c.error_start)) << records[0];
    EXPECT_EQ((*host)->stray_lines(), std::vector<std::string>());
  }
}

TEST_F(HostScript, IgnoresUnknownArgumentsOneByOne) {
  auto host = launch({"--verbose", "--extension", ""});
  ASSERT_TRUE(host);
  // An unknown argument is named on standard error and skipped, and the host goes on to serve; a
  // missing required one, by contrast, ends it with status 1.
  EXPECT_TRUE(host->wait_for_err("[pi-host] ignoring unknown argument: --verbose"));
  EXPECT_EQ(ok(*host, {{"type", "ping"}})["sessions"], 0);
}

}  // namespace
}  // namespace keshd::testing
