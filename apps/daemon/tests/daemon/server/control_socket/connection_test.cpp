/*
 * Drives the control socket from the client's end while the test thread plays the daemon's loop. A
 * request goes in through the socket path, the connection turns it into a command on the queue,
 * and the test takes that command with next_command() and answers through its reply. Where an
 * answer depends on the test thread, the client mostly runs on a thread of its own, as the
 * exchange cannot end before the reply is sent or dropped. Tests that read the log set up the
 * capture before start(), so that the listener's first lines are in it.
 */
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "daemon/server/control_socket/socket_fixture.hpp"
#include "fakes/log_capture.hpp"

namespace keshd::daemon::server::control_socket::testing {
namespace {

// The texts a command carries, in declaration order of its payload.
std::vector<std::string> payload_of(const SockCommand& command) {
  return std::visit(
      [](const auto& c) -> std::vector<std::string> {
        using C = std::remove_cvref_t<decltype(c)>;
        // The branches of other types are discarded for each C, so a field such as platform only
        // has to exist in the type named on its line.
        if constexpr (std::is_same_v<C, command::ChannelSave>) return {c.platform, c.config_json};
        if constexpr (std::is_same_v<C, command::GatewayModel>) return {c.model};
        if constexpr (std::is_same_v<C, command::GatewayLocale>) return {c.locale};
        if constexpr (std::is_same_v<C, command::WechatQrPoll>) return {c.qrcode};
        if constexpr (std::is_same_v<C, command::WecomQrPoll>) return {c.scode};
        if constexpr (std::is_same_v<C, command::Unknown>) return {c.line};
        // Catches the commands that hold a parsed request by asking whether request.dump()
        // compiles, without naming them. A command with plain text fields needs a line of its own
        // above; otherwise it falls through to the empty list and its texts go unchecked.
        if constexpr (requires { c.request.dump(); }) return {c.request.dump()};
        return {};
      },
      command);
}

struct WordCase {
  const char* name;
  std::string request;
  // Position of the alternative in the SockCommand variant. The rows pin the declaration order: a
  // command inserted in the middle shifts the index of those after it.
  std::size_t index;
  std::vector<std::string> payload;
  // Whether the command carries a reply. Without one the client must read nothing before the
  // connection closes.
  bool answered;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const WordCase& c, std::ostream* os) {
  *os << c.name;
}

class ControlWordsTest : public ControlSocketTest, public ::testing::WithParamInterface<WordCase> {};

// Each request reaches the loop as its command; a command with a reply gets
// the loop's text back followed by one line feed, the others nothing.
TEST_P(ControlWordsTest, RequestBecomesItsCommand) {
  const WordCase& row = GetParam();
  start();
  // Capturing by reference is sound here because the future of std::async waits for its thread
  // when destroyed, so the thread cannot outlive row.
  auto client = std::async(std::launch::async, [&] { return exchange(socket_path(), row.request); });
  SockCommand command = next_command();
  EXPECT_EQ(command.index(), row.index);
  EXPECT_EQ(payload_of(command), row.payload);
  // Null for a command that has no reply, which is what the answered column is compared with.
  TextReply* reply = reply_of(command);
  EXPECT_EQ(reply != nullptr, row.answered);
  if (reply) reply->send("answer");
  const Answer answer = client.get();
  EXPECT_FALSE(answer.timed_out);
  EXPECT_EQ(answer.text, row.answered ? "answer\n" : "");
  // The client has ended by now, so a second command made from the same request, for instance from
  // its argument lines, would show here.
  EXPECT_TRUE(queue_empty());
}

const std::string kNoCmd = R"({"x":1})";

// Words and arguments lose the blanks around them, a carriage return included, and for the word
// also Unicode blanks. A channel-save cut short by the end of the stream still becomes a command,
// with the lines that did not come left empty. Matching is by case: CHANNEL-STATUS lands at 26,
// the unknown command, with its line kept. The knowledge row keeps z before cmd, so the keys are
// not sorted, and the line after its JSON is ignored.
INSTANTIATE_TEST_SUITE_P(
    Requests, ControlWordsTest,
    ::testing::Values(
        WordCase{"shutdown", "shutdown\n", 0, {}, false},
        WordCase{"channel_reload", "channel-reload\n", 1, {}, false},
        WordCase{"channel_status", "channel-status\n", 2, {}, true},
        WordCase{"channel_status_spaced_crlf", "  channel-status \r\n", 2, {}, true},
        WordCase{"wecom_bots_status", "wecom-bots-status\n", 3, {}, true},
        WordCase{"seatalk_bots_status", "seatalk-bots-status\n", 4, {}, true},
        WordCase{"channel_secret_keys", "channel-secret-keys\n", 5, {}, true},
        WordCase{"wecom_chat_list", "wecom-chat-list\n", 6, {}, true},
        WordCase{"channel_save",
                 "channel-save\n discord \n{\"token\": \"t\"}\r\n",
                 7,
                 {"discord", "{\"token\": \"t\"}"},
                 false},
        WordCase{"channel_save_at_end_of_stream", "channel-save\n", 7, {"", ""}, false},
        WordCase{"channel_save_one_line_then_end", "channel-save\nwecom", 7, {"wecom", ""}, false},
        WordCase{"gateway_model", "gateway-model\n gpt-5 \n", 9, {"gpt-5"}, false},
        WordCase{"gateway_locale", "gateway-locale\nzh-CN\n", 10, {"zh-CN"}, false},
        WordCase{"wechat_qr_start", "wechat-qr-start\n", 21, {}, true},
        WordCase{"wechat_qr_poll", "wechat-qr-poll\nQR-1\n", 22, {"QR-1"}, true},
        WordCase{"wecom_qr_start", "wecom-qr-start\n", 23, {}, true},
        WordCase{"wecom_qr_poll", "wecom-qr-poll\n S-1\n", 24, {"S-1"}, true},
        WordCase{"capital_letters", "CHANNEL-STATUS\n", 26, {"CHANNEL-STATUS"}, false},
        WordCase{"blank_line", "   \n", 26, {""}, false},
        WordCase{"no_line_feed", "what", 26, {"what"}, false},
        WordCase{"word_with_unicode_blank", "\u3000channel-status\u00a0\n", 2, {}, true},
        WordCase{"channel_set",
                 R"({"cmd":"channel-set","a":1})"
                 "\n",
                 8,
                 {R"({"cmd":"channel-set","a":1})"},
                 true},
        WordCase{"mcp_send",
                 R"({"cmd":"mcp-send"})"
                 "\n",
                 11,
                 {R"({"cmd":"mcp-send"})"},
                 true},
        WordCase{"channel_send", R"({"cmd":"channel-send"})", 12, {R"({"cmd":"channel-send"})"}, true},
        WordCase{"skills_manage",
                 R"({"cmd":"skills-manage"})"
                 "\n",
                 15,
                 {R"({"cmd":"skills-manage"})"},
                 true},
        WordCase{"knowledge_then_more_lines",
                 R"( {"z":0,"cmd":"knowledge"} )"
                 "\nignored\n",
                 16,
                 {R"({"z":0,"cmd":"knowledge"})"},
                 true},
        WordCase{"app_git_credential",
                 R"({"cmd":"app-git-credential"})"
                 "\n",
                 17,
                 {R"({"cmd":"app-git-credential"})"},
                 true},
        WordCase{"prompt_await",
                 R"({"cmd":"prompt-await"})"
                 "\n",
                 18,
                 {R"({"cmd":"prompt-await"})"},
                 true},
        WordCase{"cron_prepare_session",
                 R"({"cmd":"cron-prepare-session"})"
                 "\n",
                 19,
                 {R"({"cmd":"cron-prepare-session"})"},
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectedCase {
  const char* name;
  std::string request;
  std::string warning;  // empty: nothing is logged
};

void PrintTo(const RejectedCase& c, std::ostream* os) {
  *os << c.name;
}

class RejectedRequestsTest : public ControlSocketTest, public ::testing::WithParamInterface<RejectedCase> {};

// Malformed requests get no reply, reach no loop, and log their warning.
TEST_P(RejectedRequestsTest, ClosedWithoutReply) {
  const RejectedCase& row = GetParam();
  keshd::testing::LogCapture logs;
  start();
  // Runs on the test's own thread: the connection closes these requests by itself, so nobody has
  // to take a command meanwhile.
  const Answer answer = exchange(socket_path(), row.request);
  EXPECT_FALSE(answer.timed_out);
  EXPECT_EQ(answer.text, "");
  EXPECT_TRUE(queue_empty());
  if (row.warning.empty()) {
    // Equal counts mean that each captured line with the socket's prefix is the one about
    // listening, so the request itself logged nothing.
    EXPECT_EQ(logs.count("keshd.sock: "), logs.count("keshd.sock: listening on")) << logs.text();
  } else {
    EXPECT_EQ(logs.count("warning " + row.warning), 1) << logs.text();
  }
}

// JSON is parsed from the first line alone: of the request over two lines only {"cmd": is seen,
// seven characters, hence the error at column 7. A cmd that is a number is reported as "", just
// like a missing one. shutdown is known as a plain word but not as a JSON cmd. Bytes that are not
// UTF-8 give a read error in the first line, but a missing argument in the second.
INSTANTIATE_TEST_SUITE_P(
    Requests, RejectedRequestsTest,
    ::testing::Values(RejectedCase{"nothing_sent", "", ""},
                      RejectedCase{
                          "json_over_two_lines", "{\"cmd\":\n\"mcp-send\"}\n",
                          "keshd.sock: JSON parse failed: EOF while parsing a value at line 1 column 7"},
                      RejectedCase{"json_cmd_number",
                                   R"({"cmd":5})"
                                   "\n",
                                   R"(keshd.sock: unknown JSON cmd: "")"},
                      RejectedCase{"json_empty_object", "{}\n", R"(keshd.sock: unknown JSON cmd: "")"},
                      RejectedCase{"json_unknown_cmd",
                                   R"({"cmd":"shutdown"})"
                                   "\n",
                                   R"(keshd.sock: unknown JSON cmd: "shutdown")"},
                      RejectedCase{"not_utf8", "chan\xffnel\n",
                                   "keshd.sock: read_line failed: stream did not contain valid UTF-8"},
                      RejectedCase{"argument_not_utf8", "gateway-model\n\xfe\n",
                                   "keshd.sock: gateway-model missing model"}),
    [](const auto& info) { return std::string(info.param.name); });

// No command is taken anywhere in this test, so an answer that needed the loop would never come. A
// reply_token of another type counts as missing, and the last request is served although it has no
// line feed.
TEST_F(ControlSocketTest, ResolveReplyTokenIsAnsweredWithoutTheLoop) {
  start();
  EXPECT_EQ(exchange(socket_path(), R"({"cmd":"resolve-reply-token"})"
                                    "\n")
                .text,
            R"({"ok":false,"error":"missing reply_token"})"
            "\n");
  EXPECT_EQ(exchange(socket_path(), R"({"cmd":"resolve-reply-token","reply_token":7})"
                                    "\n")
                .text,
            R"({"ok":false,"error":"missing reply_token"})"
            "\n");
  EXPECT_EQ(exchange(socket_path(), R"({"cmd":"resolve-reply-token","reply_token":"rt-1"})").text,
            R"({"ok":true,"channel":"discord","to":"rt-1"})"
            "\n");
  EXPECT_TRUE(queue_empty());
}

TEST_F(ControlSocketTest, ReplyTextIsWrittenUnchanged) {
  start();
  // Keys out of order, trailing blanks, a tab, a letter outside ASCII and a final carriage return
  // would each betray a reply that was parsed, trimmed or encoded again on its way.
  const std::string text = "{\"b\":2,\"a\":1} \t ü\r";
  auto client = std::async(std::launch::async, [&] { return exchange(socket_path(), "channel-status\n"); });
  SockCommand command = next_command();
  reply_of(command)->send(text);
  EXPECT_EQ(client.get().text, text + "\n");
}

TEST_F(ControlSocketTest, DroppedReplyClosesWithoutALine) {
  keshd::testing::LogCapture logs;
  start();
  for (const std::string word : {"channel-status", "wecom-qr-start"}) {
    auto client = std::async(std::launch::async, [&] { return exchange(socket_path(), word + "\n"); });
    { SockCommand dropped = next_command(); }
    // The command taken above was destroyed at the end of its block with its reply unsent, and
    // that is what ends the client's wait.
    const Answer answer = client.get();
    EXPECT_FALSE(answer.timed_out);
    EXPECT_EQ(answer.text, "");
  }
  EXPECT_EQ(logs.count("warning keshd.sock: channel-status reply dropped"), 1) << logs.text();
  // The QR commands close without a word.
  EXPECT_EQ(logs.count("wecom-qr-start"), 0) << logs.text();
}

TEST_F(ControlSocketTest, LoopGoneClosesSilently) {
  keshd::testing::LogCapture logs;
  start();
  // Must come before the exchange: the request then finds no loop to take its command, and the
  // connection ends without a reply or a warning.
  close_loop();
  const Answer answer = exchange(socket_path(), "channel-status\n");
  EXPECT_FALSE(answer.timed_out);
  EXPECT_EQ(answer.text, "");
  EXPECT_EQ(logs.count("warning"), 0) << logs.text();
}

TEST_F(ControlSocketTest, LoopLogsUnknownLineQuoted) {
  keshd::testing::LogCapture logs;
  start();
  auto client = std::async(std::launch::async, [&] { return exchange(socket_path(), " \t \n"); });
  SockCommand command = next_command();
  ASSERT_TRUE(std::holds_alternative<command::Unknown>(command));
  // The connection only queues an unknown line; the warning belongs to the loop, whose part the
  // test plays by calling this itself. The line of blanks was trimmed to nothing, so the log shows
  // an empty pair of quotes.
  log_unknown_command(std::get<command::Unknown>(command));
  EXPECT_EQ(client.get().text, "");
  EXPECT_EQ(logs.count(R"(warning keshd.sock: unknown control command: "")"), 1) << logs.text();
}

// Replies are matched by their one-shot, whatever order the loop answers in.
TEST_F(ControlSocketTest, ConcurrentClientsGetTheirOwnReplies) {
  start();
  constexpr int kClients = 12;
  std::vector<std::future<Answer>> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value, since the loop changes i while the threads are still
    // starting.
    clients.push_back(std::async(std::launch::async, [this, i] {
      const std::string request = R"({"cmd":"mcp-send","n":)" + std::to_string(i) + "}\n";
      return exchange(socket_path(), request, /*keep_open=*/true);
    }));
  }
  // All twelve commands are collected before the first reply goes out, so twelve connections wait
  // at the same time. Twelve also stays under the queue's capacity of 16.
  std::vector<SockCommand> taken;
  for (int i = 0; i < kClients; ++i)
    taken.push_back(next_command());
  // Answers in the reverse of the order of arrival. Each reply repeats the n of its own request,
  // so client 3 has to read n=3 wherever its command stood in the queue.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    const auto& request = std::get<command::McpSend>(*it).request;
    reply_of(*it)->send("n=" + request.at("n").dump());
  }
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(clients[i].get().text, "n=" + std::to_string(i) + "\n");
}

TEST_F(ControlSocketTest, QueueHoldsSixteenCommands) {
  // A queue of its own, with no listener in between, so that try_send meets the limit directly:
  // sixteen commands go in and the next one is refused as Full.
  auto [sender, receiver] = command_queue();
  for (std::size_t i = 0; i < kCommandQueueCapacity; ++i)
    EXPECT_TRUE(sender.try_send(command::ChannelReload{}).has_value());
  auto refused = sender.try_send(command::ChannelReload{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, core::sync::TrySendError::Full);
  // Pins the number itself, because the loop above follows the constant and would pass with
  // another capacity.
  EXPECT_EQ(kCommandQueueCapacity, 16u);
}

// With the queue full, a further connection waits in its send: its command is
// neither dropped nor refused, and it goes in once the loop takes one.
TEST_F(ControlSocketTest, SeventeenthConnectionWaitsForRoomInTheQueue) {
  start();
  // A command without a reply: its connection closes once the command is queued.
  for (std::size_t i = 0; i < kCommandQueueCapacity; ++i)
    ASSERT_EQ(exchange(socket_path(), "channel-reload\n").text, "") << i;

  auto last = connect_to(socket_path());
  send_all(last.get(), "gateway-model\nm17\n");
  ::shutdown(last.get(), SHUT_WR);
  // The daemon has read the request once none of it is left unread.
  int unread = -1;
  // SIOCOUTQ gives the bytes that the peer has not yet read. Starting from -1 makes the loop ask
  // at least once, and 5000 rounds of at least 1 ms give the daemon some five seconds before the
  // test fails.
  for (int i = 0; i < 5000 && unread != 0; ++i) {
    ASSERT_EQ(::ioctl(last.get(), SIOCOUTQ, &unread), 0);
    if (unread != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(unread, 0) << "the daemon never read the request";
  pollfd still_open{.fd = last.get(), .events = POLLIN, .revents = 0};
  // A time-out of 0 asks only about this moment. A closed connection would make the socket
  // readable, so 0 means that it is still open and has sent nothing.
  EXPECT_EQ(::poll(&still_open, 1, 0), 0) << "the connection ended while the queue was full";

  // Frees one slot, which lets the waiting send finish and its connection close. The client must
  // therefore read to the end only after this line.
  EXPECT_TRUE(std::holds_alternative<command::ChannelReload>(next_command()));
  const Answer answer = read_to_end(last.get());
  EXPECT_FALSE(answer.timed_out);
  EXPECT_EQ(answer.text, "");
  // Starts at 1 because one reload is already taken: fifteen are left, and the gateway-model
  // command comes after them, in order of arrival.
  for (std::size_t i = 1; i < kCommandQueueCapacity; ++i)
    EXPECT_TRUE(std::holds_alternative<command::ChannelReload>(next_command())) << i;
  SockCommand queued_last = next_command();
  ASSERT_TRUE(std::holds_alternative<command::GatewayModel>(queued_last));
  EXPECT_EQ(std::get<command::GatewayModel>(queued_last).model, "m17");
  EXPECT_TRUE(queue_empty());
}

// Replies that carry secrets never reach the log, whatever happens to them.
TEST_F(ControlSocketTest, SecretRepliesAreNeverLogged) {
  keshd::testing::LogCapture logs;
  start();
  // The third word carries its argument line with it, so the line feed added below ends the
  // argument S.
  for (const std::string word : {"channel-secret-keys", "wechat-qr-start", "wecom-qr-poll\nS"}) {
    auto client = std::async(std::launch::async, [&] { return exchange(socket_path(), word + "\n"); });
    SockCommand command = next_command();
    reply_of(command)->send(R"({"keys":["SECRET-VALUE"]})");
    EXPECT_EQ(client.get().text, R"({"keys":["SECRET-VALUE"]})"
                                 "\n");
  }
  // Counted after all three clients have read their replies, so whatever the sending logs before
  // the text arrives is covered.
  EXPECT_EQ(logs.count("SECRET-VALUE"), 0) << logs.text();
}

}  // namespace
}  // namespace keshd::daemon::server::control_socket::testing
