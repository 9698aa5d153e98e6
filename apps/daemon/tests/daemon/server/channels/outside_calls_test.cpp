// The commands that call outside services, against local fake servers: the
// WeCom chat list and the WeChat and WeCom QR logins.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fakes/log_capture.hpp"
#include "fixture.hpp"
#include "quorval/testing/fake_http_server.hpp"
#include "quorval/testing/fault_proxy.hpp"
#include "quorval/transport/http_client.hpp"

namespace keshd::daemon::server::channels::test {
namespace {

using keshd::testing::LogCapture;
using quorval::testing::CannedResponse;
using quorval::testing::FakeHttpServer;
using quorval::testing::FaultProxy;
using quorval::testing::RecordedRequest;
using namespace std::chrono_literals;

// Puts a local HTTP server in the place of the outside services, so that a test can script their
// answers and then read from requests() what a command really sent.
class OutsideCalls : public ChannelCommandTest {
 protected:
  void SetUp() override {
    ChannelCommandTest::SetUp();
    auto started = FakeHttpServer::start();
    ASSERT_TRUE(started);
    server_.emplace(std::move(*started));
    // The bases end in one slash, none and two on purpose. The request targets checked below begin
    // with a single slash, so trailing slashes must be dropped before a path is added.
    services_.settings.endpoints = {.wecom_api_base = server_->url() + "/",
                                    .wecom_web_base = server_->url(),
                                    .ilink_base = server_->url() + "//"};
  }

  // A key may be absent or blank as well as set, and a bot without a name shows up as a null
  // botName in the chat list.
  static config::WeComBot bot(std::string id, bool enabled, std::optional<std::string> key,
                              std::optional<std::string> name = std::nullopt) {
    config::WeComBot b;
    b.bot_id = std::move(id);
    b.enabled = enabled;
    b.api_key = std::move(key);
    b.bot_name = std::move(name);
    return b;
  }

  // Points every endpoint at a relay that takes requests and never answers.
  void make_services_silent() {
    // The relay stands in front of server_, so an empty requests() afterwards shows that nothing
    // got past it.
    auto started = FaultProxy::start(server_->port());
    ASSERT_TRUE(started);
    silent_.emplace(std::move(*started));
    ASSERT_TRUE(silent_->set_mode(FaultProxy::Mode::Blackhole));
    const std::string url = "http://127.0.0.1:" + std::to_string(silent_->port());
    services_.settings.endpoints = {.wecom_api_base = url, .wecom_web_base = url, .ilink_base = url};
  }

  std::optional<FakeHttpServer> server_;
  // Empty until make_services_silent runs. Being declared after server_, the relay is destroyed
  // before the server it points to.
  std::optional<FaultProxy> silent_;
};

// An event stream with one message, closed by a blank line. The chat list is JSON held as a string
// inside the JSON result, hence the double escaping, and its numeric chat_type 2 comes out as the
// string "2" in the reply.
constexpr const char* kChatsAnswer =
    "event: message\n"
    "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
    "\"{\\\"errcode\\\":0,\\\"errmsg\\\":\\\"ok\\\",\\\"session_list\\\":[{\\\"chat_id\\\":\\\"c1\\\","
    "\\\"chat_name\\\":\\\"Ops\\\",\\\"chat_type\\\":2,\\\"last_msg_time\\\":\\\"1700\\\"}]}\"}]}}\n\n";

// One bot's error page in another encoding (GBK here) does not cost the
// other bots their chats: its bad bytes are replaced.
TEST_F(OutsideCalls, WecomChatListKeepsOtherBotsChatsWhenAnErrorPageIsNotUtf8) {
  config_.channels.wecom = config::WeComChannel{};
  config_.channels.wecom->bots = {bot("b1", true, "k1"), bot("b2", true, "k2")};
  // The key in the query tells the bots apart: k1 gets its chats, while the other bot gets an
  // error page of four bytes that are not valid UTF-8, followed by " ok".
  server_->set_handler([](const RecordedRequest& request) {
    if (request.target.find("apikey=k1") != std::string::npos) return CannedResponse{.body = kChatsAnswer};
    return CannedResponse{.status = 502, .body = "\xb4\xed\xce\xf3 ok"};
  });
  // Each of the four bad bytes becomes one replacement character, written here as its UTF-8 bytes
  // EF BF BD. They stand in an ordinary literal because a raw string would not read the escapes.
  EXPECT_EQ(ask([](auto reply) { return cmd::WecomChatList{std::move(reply)}; }),
            R"({"chats":[{"botId":"b1","botName":null,"chatId":"c1","chatName":"Ops","chatType":"2",)"
            R"("lastMsgTime":"1700"}],"errors":[{"botId":"b2","error":"wecom mcp: http 502: )"
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD ok\"}]}");
}

// The page is cut at 200 characters: a key that the cut would split leaves
// none of itself in the error.
TEST_F(OutsideCalls, WecomChatListMasksAKeyAcrossTheCut) {
  config_.channels.wecom = config::WeComChannel{};
  config_.channels.wecom->bots = {bot("b1", true, "SECRETKEY")};
  server_->set_handler([](const RecordedRequest&) {
    // A plain cut at 200 would keep 195 letters and "SECRE". Masking first gives 195 letters,
    // "***" and " tail", and the cut then keeps 195 + 3 + 2 characters, so the error ends in "***
    // t".
    return CannedResponse{.status = 500, .body = std::string(195, 'y') + "SECRETKEY tail"};
  });
  const std::string reply = ask([](auto reply) { return cmd::WecomChatList{std::move(reply)}; });
  EXPECT_EQ(reply, R"({"chats":[],"errors":[{"botId":"b1","error":"wecom mcp: http 500: )" + std::string(195, 'y') +
                       R"(*** t"}]})");
}

TEST_F(OutsideCalls, WecomChatListVisitsEnabledBotsWithKeysAndMasksKeysInErrors) {
  config_.channels.wecom = config::WeComChannel{};
  // b1's key has blanks around it, yet it must be sent as k1. b2 is disabled and b3 has only a
  // blank key, so both are passed over without a request and without an error entry.
  config_.channels.wecom->bots = {bot("b1", true, " k1 ", "Bot One"), bot("b2", false, "k2"),
                                  bot("b3", true, "  "), bot("b4", true, "SECRETKEY")};
  server_->set_handler([](const RecordedRequest& request) {
    if (request.target.find("apikey=k1") != std::string::npos) return CannedResponse{.body = kChatsAnswer};
    return CannedResponse{.status = 500, .body = "boom SECRETKEY " + std::string(300, 'x')};
  });
  LogCapture log;
  const std::string reply = ask([](auto reply) { return cmd::WecomChatList{std::move(reply)}; });
  // After masking, "boom *** " takes 9 of the 200 characters, which leaves room for 191 of the 300
  // letters.
  EXPECT_EQ(reply,
            R"({"chats":[{"botId":"b1","botName":"Bot One","chatId":"c1","chatName":"Ops","chatType":"2",)"
            R"("lastMsgTime":"1700"}],"errors":[{"botId":"b4","error":"wecom mcp: http 500: boom *** )" +
                std::string(191, 'x') + R"("}]})");
  EXPECT_EQ(reply.find("SECRETKEY"), std::string::npos);
  EXPECT_EQ(log.text().find("SECRETKEY"), std::string::npos);
  EXPECT_EQ(log.count("warning wecom chat list failed bot_id=b4"), 1);

  const auto requests = server_->requests();
  // One request each for b1 and b4. The count is asserted first because the lines below index into
  // the list, where b1 comes first.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/mcp/v2/bot/msg?apikey=k1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(requests[0].body,
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"message_aibot_sessions_list",)"
            R"("arguments":{}}})");
}

TEST_F(OutsideCalls, WecomChatListOfSilentBotsEndsWithAnErrorForEach) {
  // The relay never answers, so a request can end only by running out of time; the short limit
  // keeps the test quick.
  services_.settings.wecom_chat_list_timeout = 300ms;
  make_services_silent();
  config_.channels.wecom = config::WeComChannel{};
  config_.channels.wecom->bots = {bot("slow1", true, "SLOWKEY"), bot("slow2", true, "SLOWKEY"),
                                  bot("slow3", true, "SLOWKEY")};
  LogCapture log;
  const std::string reply = ask([](auto reply) { return cmd::WecomChatList{std::move(reply)}; });
  // The text after "request failed: " is left out of the comparison. All three bots must be
  // listed, so one that times out does not stop the others from being reported.
  EXPECT_TRUE(
      reply.starts_with(R"({"chats":[],"errors":[{"botId":"slow1","error":"wecom mcp: request failed: )"))
      << reply;
  EXPECT_NE(reply.find(R"({"botId":"slow2","error":"wecom mcp: request failed: )"), std::string::npos)
      << reply;
  EXPECT_NE(reply.find(R"({"botId":"slow3","error":"wecom mcp: request failed: )"), std::string::npos)
      << reply;
  EXPECT_TRUE(server_->requests().empty());
  // The key travels in the query of the request URL, so an error text that quoted the URL would
  // give it away.
  EXPECT_EQ(reply.find("SLOWKEY"), std::string::npos) << reply;
  EXPECT_EQ(log.text().find("SLOWKEY"), std::string::npos) << log.text();
}

TEST_F(OutsideCalls, WechatQrStartAndPoll) {
  // Queued answers are used up one per request, so each is queued just before the command that
  // takes it. The "ret" field is not passed on to the caller.
  server_->enqueue({.body = R"({"qrcode":"q-1","qrcodeImgContent":"https://img","ret":0})"});
  EXPECT_EQ(ask([](auto reply) { return cmd::WechatQrStart{std::move(reply)}; }),
            R"({"ok":true,"result":{"qrcode":"q-1","qrcodeImgContent":"https://img"}})");
  server_->enqueue({.status = 503});
  EXPECT_EQ(ask([](auto reply) { return cmd::WechatQrStart{std::move(reply)}; }),
            R"({"ok":false,"error":"QR fetch failed: HTTP 503"})");
  server_->enqueue({.body = R"({"qrcode":1})"});
  EXPECT_TRUE(ask([](auto reply) {
                return cmd::WechatQrStart{std::move(reply)};
              }).starts_with(R"({"ok":false,"error":"QR parse failed: invalid type)"));

  // The answer lacks baseurl and ilinkUserId; they are optional and come back as null, whereas the
  // missing status further down is an error.
  server_->enqueue({.body = R"({"status":"confirmed","botToken":"tok","ilinkBotId":"b"})"});
  LogCapture log;
  EXPECT_EQ(ask([](auto reply) { return cmd::WechatQrPoll{.qrcode = "a b/c", .reply = std::move(reply)}; }),
            R"({"ok":true,"result":{"status":"confirmed","botToken":"tok","ilinkBotId":"b","baseurl":null,)"
            R"("ilinkUserId":null}})");
  // This looks for "tok" anywhere in the log, so a harmless line with the word "token" in it would
  // fail the check as well.
  EXPECT_EQ(log.text().find("tok"), std::string::npos);
  server_->enqueue({.body = "{}"});
  EXPECT_TRUE(ask([](auto reply) {
                return cmd::WechatQrPoll{.qrcode = "q", .reply = std::move(reply)};
              }).starts_with(R"({"ok":false,"error":"QR status parse failed: missing field `status`)"));

  const auto requests = server_->requests();
  // Three starts and two polls were sent, which makes index 3 the first poll. Its code "a b/c"
  // must arrive percent-encoded, or the blank and the slash would not survive in the query.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_EQ(requests[3].target, "/ilink/bot/get_qrcode_status?qrcode=a%20b%2Fc");
  EXPECT_EQ(requests[3].header("iLink-App-ClientVersion"), "1");
}

// A body the client will not read is reported as a parse failure, not as a
// failed request.
TEST_F(OutsideCalls, WechatQrBodiesThatCannotBeReadAreParseFailures) {
  // The size comes from the client's default limit plus one, so the body stays just too large if
  // that default changes. As a fallback it answers both commands below.
  server_->set_fallback(
      CannedResponse{.body = std::string(quorval::transport::HttpClientOptions{}.max_body_bytes + 1, 'x')});
  const std::string started = ask([](auto reply) { return cmd::WechatQrStart{std::move(reply)}; });
  EXPECT_TRUE(started.starts_with(R"({"ok":false,"error":"QR parse failed: response too large)")) << started;
  const std::string polled =
      ask([](auto reply) { return cmd::WechatQrPoll{.qrcode = "q", .reply = std::move(reply)}; });
  EXPECT_TRUE(polled.starts_with(R"({"ok":false,"error":"QR status parse failed: response too large)"))
      << polled;
}

TEST_F(OutsideCalls, WechatQrPollThatOutlivesItsTimeoutAnswersTimeout) {
  // A poll that runs out of time is answered with the bare word "timeout" instead of a request
  // failure, so a caller can tell the two apart.
  services_.settings.wechat_qr_poll_timeout = 200ms;
  make_services_silent();
  EXPECT_EQ(ask([](auto reply) { return cmd::WechatQrPoll{.qrcode = "q", .reply = std::move(reply)}; }),
            R"({"ok":false,"error":"timeout"})");
}

TEST_F(OutsideCalls, WecomQrStart) {
  server_->enqueue({.body = R"({"data":{"scode":"S1","auth_url":"https://auth"}})"});
  EXPECT_EQ(ask([](auto reply) { return cmd::WecomQrStart{std::move(reply)}; }),
            R"({"ok":true,"result":{"scode":"S1","auth_url":"https://auth"}})");
  EXPECT_EQ(server_->requests().at(0).target, "/ai/qc/generate?source=quorval&plat=1");

  LogCapture log;
  struct Case {
    CannedResponse answer;
    const char* reply;
    // The log line expected for the case; it names the kind of failure but carries none of the
    // answer's body.
    const char* event;
  };
  // The kinds of bad answer are kept apart: data without auth_url is missing_fields, no data at
  // all is missing_data, text that is not JSON is invalid_json, and an HTTP error is reported by
  // its status before any parsing matters.
  const Case cases[] = {
      {{.body = R"({"data":{"scode":"S1"}})"},
       R"({"ok":false,"error":"QR generate parse failed: missing_fields"})",
       "warning wecom qr generate parse failed class=missing_fields plat=1"},
      {{.body = R"({"errcode":1})"},
       R"({"ok":false,"error":"QR generate parse failed: missing_data"})",
       "warning wecom qr generate parse failed class=missing_data plat=1"},
      {{.body = "<html>"},
       R"({"ok":false,"error":"QR generate parse failed: invalid_json"})",
       "warning wecom qr generate parse failed class=invalid_json plat=1"},
      {{.status = 502},
       R"({"ok":false,"error":"QR generate failed: HTTP 502"})",
       "warning wecom qr generate http error http_status=502 plat=1"},
  };
  for (const Case& c : cases) {
    server_->enqueue(c.answer);
    EXPECT_EQ(ask([](auto reply) { return cmd::WecomQrStart{std::move(reply)}; }), c.reply);
    // One capture serves the whole loop, so a count of one holds only while each case expects a
    // different event.
    EXPECT_EQ(log.count(c.event), 1) << c.event;
  }
}

TEST_F(OutsideCalls, WecomQrStartWhenTheServiceIsDown) {
  // SetUp has already copied the server's address into the endpoints, so the command still calls
  // it and fails at the connection, which is reported as class connect.
  server_->stop();
  LogCapture log;
  EXPECT_EQ(ask([](auto reply) { return cmd::WecomQrStart{std::move(reply)}; }),
            R"({"ok":false,"error":"QR generate request failed: connect"})");
  EXPECT_EQ(log.count("warning wecom qr generate request failed class=connect plat=1"), 1);
}

TEST_F(OutsideCalls, WecomQrPoll) {
  // An empty scode is refused before any request goes out, which is why the server has seen none.
  EXPECT_EQ(ask([](auto reply) { return cmd::WecomQrPoll{.scode = "", .reply = std::move(reply)}; }),
            R"({"ok":false,"error":"QR poll rejected: empty scode"})");
  EXPECT_TRUE(server_->requests().empty());

  struct Case {
    const char* body;
    const char* reply;
    const char* event;
  };
  // The service's words are mapped for the caller: "scaned" becomes "scanned", "wait" becomes
  // "waiting", and an unknown status becomes "other", while the log keeps the original word. A
  // success without a secret is turned into success_incomplete, so it cannot pass for a finished
  // login.
  const Case cases[] = {
      {R"({"data":{"status":"success","bot_info":{"botid":"B1","secret":"TOPSECRET"}}})",
       R"({"ok":true,"result":{"status":"success","botId":"B1","secret":"TOPSECRET"}})",
       "info wecom qr poll phase=success has_bot_info=true has_bot_id=true has_secret=true"},
      {R"({"data":{"status":"success","bot_info":{"botid":"B1"}}})",
       R"({"ok":true,"result":{"status":"success_incomplete","botId":"B1"}})",
       "info wecom qr poll phase=success has_bot_info=true has_bot_id=true has_secret=false"},
      {R"({"data":{"status":"scaned"}})", R"({"ok":true,"result":{"status":"scanned"}})",
       "info wecom qr poll phase=scaned has_bot_info=false"},
      {R"({"data":{"status":"wait"}})", R"({"ok":true,"result":{"status":"waiting"}})", "phase=wait"},
      {R"({"data":{"status":"expired"}})", R"({"ok":true,"result":{"status":"expired"}})", "phase=expired"},
      {R"({"data":{"status":"mystery"}})", R"({"ok":true,"result":{"status":"other"}})", "phase=mystery"},
      {"nope", R"({"ok":false,"error":"QR poll parse failed: invalid_json"})",
       "warning wecom qr poll parse failed class=invalid_json"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    server_->enqueue({.body = c.body});
    EXPECT_EQ(ask([](auto reply) { return cmd::WecomQrPoll{.scode = "s c", .reply = std::move(reply)}; }),
              c.reply);
    EXPECT_EQ(log.count(c.event), 1) << c.event;
  }
  // The caller needs the secret and gets it in the reply; the log says only whether there was one.
  EXPECT_EQ(log.text().find("TOPSECRET"), std::string::npos);
  // The rejected empty scode sent nothing, so the first request belongs to the first case, with
  // the blank in "s c" encoded.
  EXPECT_EQ(server_->requests().at(0).target, "/ai/qc/query_result?scode=s%20c");

  server_->enqueue({.status = 500});
  EXPECT_EQ(ask([](auto reply) { return cmd::WecomQrPoll{.scode = "s", .reply = std::move(reply)}; }),
            R"({"ok":false,"error":"QR poll failed: HTTP 500"})");
  EXPECT_EQ(log.count("warning wecom qr poll http error http_status=500"), 1);
}

}  // namespace
}  // namespace keshd::daemon::server::channels::test
