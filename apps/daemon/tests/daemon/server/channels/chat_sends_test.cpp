/*
 * Checks the two ways a message or file leaves for a chat: channel-send, where the caller names
 * channel and target, and mcp-send, where a reply token leads to a binding that supplies them. The
 * helpers that vet targets, decode media and parse bindings are tested first on their own, then
 * the commands run through the fixture. No channel is ever started, so "wecom not running" is the
 * sign that a request passed the checks and reached the manager. The last fixture adds a running
 * turn that can take a file into its reply.
 */
#include "daemon/server/channels/chat_sends.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "daemon/server/channels/send_checks.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "fixture.hpp"

namespace keshd::daemon::server::channels::test {
namespace {

TEST(PlaceholderTarget, ReasonsInOrder) {
  struct Case {
    const char* target;
    std::optional<std::string_view> reason;
  };
  // The first reason that applies is reported. A bot selector needs text on both sides of the
  // slash, and the kind is case-sensitive, so "User:1" is unknown. The word "current" is matched
  // in any case but only as the whole id after trimming, so "chat:current-room" passes.
  const Case cases[] = {
      {"   ", "empty target"},
      {"bot:", "malformed bot selector"},
      {"bot:/user:1", "malformed bot selector"},
      {"bot:app/", "malformed bot selector"},
      {"bot:app/user:CurRent", "unresolved 'current' placeholder"},
      {"bot:app/user:42", std::nullopt},
      {"alice", "missing 'user:'/'chat:' prefix"},
      {"group:1", "unknown target kind"},
      {"User:1", "unknown target kind"},
      {"chat:  ", "empty id"},
      {" user: current ", "unresolved 'current' placeholder"},
      {"chat:current-room", std::nullopt},
      {" user:u1 ", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(placeholder_target_reason(c.target), c.reason) << c.target;
}

TEST(ChannelSendMedia, DecodesNamesAndRefuses) {
  auto media = decode_channel_send_media(json(R"({"media_base64":"aGk=","media_filename":" a.txt "})"));
  // Two layers are checked: the outer one says that decoding did not fail, the inner one that
  // there is media at all.
  ASSERT_TRUE(media && *media);
  EXPECT_EQ((*media)->bytes, "hi");
  // A usable name keeps its blanks; the name is replaced by "file" when nothing but blanks is in
  // it.
  EXPECT_EQ((*media)->name, " a.txt ");
  media = decode_channel_send_media(json(R"({"media_base64":"aGk=","media_filename":"  "})"));
  ASSERT_TRUE(media && *media);
  EXPECT_EQ((*media)->name, "file");
  // Absent, empty and non-string media all mean "no media", which is a success with an empty inner
  // value, unlike text that is not valid base64.
  for (const char* none : {R"({})", R"({"media_base64":""})", R"({"media_base64":12})"}) {
    media = decode_channel_send_media(json(none));
    ASSERT_TRUE(media) << none;
    EXPECT_FALSE(*media) << none;
  }
  EXPECT_EQ(decode_channel_send_media(json(R"({"media_base64":"aGk"})")).error(),
            "channel-send: invalid media_base64: Invalid padding");
  EXPECT_EQ(decode_channel_send_media(json(R"({"media_base64":"a!=="})")).error(),
            "channel-send: invalid media_base64: Invalid symbol 33, offset 1.");
  // The text is well-formed base64, so size is the sole ground for refusal. 33554432 bytes encode
  // to 4 * 11184811 = 44739244 characters, and four more give the 44739248 in the message, which
  // counts encoded characters against a limit in decoded bytes.
  const std::string huge = R"({"media_base64":")" + std::string(kMaxMediaBase64Chars + 4, 'A') + R"("})";
  EXPECT_EQ(decode_channel_send_media(json(huge)).error(),
            "channel-send: media_base64 is 44739248 bytes, over the 33554432-byte limit");
}

TEST(BindingRoutes, ParseAndResolve) {
  // "group" turns into a "chat:" target and "single" into "user:". The wecom result drops the
  // first two parts, while seatalk keeps its app id as a "bot:" selector and drops the thread.
  EXPECT_EQ(parse_binding_to_target("wecom://corp/bot/group/g1"),
            (BindingTarget{.scheme = "wecom", .target = "chat:g1"}));
  EXPECT_EQ(parse_binding_to_target("seatalk://app/single/u1/thread/t"),
            (BindingTarget{.scheme = "seatalk", .target = "bot:app/user:u1"}));
  // A binding without a default target still parses; the refusal comes later, when a route is
  // resolved with no explicit target.
  EXPECT_EQ(parse_binding_to_target("discord://g/c"),
            (BindingTarget{.scheme = "discord", .target = std::nullopt}));
  EXPECT_EQ(parse_binding_to_target("wecom://a/b/c").error(), "wecom binding malformed: wecom://a/b/c");
  EXPECT_EQ(parse_binding_to_target("seatalk:///group/x").error(),
            "seatalk binding missing app id: seatalk:///group/x");
  EXPECT_EQ(parse_binding_to_target("nope").error(), "binding missing scheme: nope");
  EXPECT_EQ(parse_binding_to_target("irc://x").error(), "unknown binding scheme: irc");

  EXPECT_EQ(resolve_mcp_send_route("wecom://c/b/single/u1", std::nullopt, std::nullopt),
            (SendRoute{.channel = "wecom", .target = "user:u1"}));
  // A blank channel falls back to the binding's scheme, while the given target is trimmed and
  // replaces the binding's. "group:" is accepted here and rewritten to "chat:".
  EXPECT_EQ(resolve_mcp_send_route("wecom://c/b/single/u1", " ", " group:g2 "),
            (SendRoute{.channel = "wecom", .target = "chat:g2"}));
  // A target alone is not enough for a cron binding, since its scheme names no channel to fall
  // back on.
  EXPECT_EQ(resolve_mcp_send_route("cron://job", std::nullopt, "user:1").error(),
            "mcp-send: cron runs have no default chat — pass `channel` and `target` with the reply_token");
  EXPECT_EQ(resolve_mcp_send_route("discord://g/c", std::nullopt, std::nullopt).error(),
            "mcp-send: binding 'discord://g/c' has no default target — pass an explicit 'target' override");
}

class ChatSends : public ChannelCommandTest {
 protected:
  // The fixture's ask supplies the reply end; the lambda only builds the command around it, and
  // the answer comes back as a string.
  std::string channel_send(const std::string& request) {
    return ask(
        [&](auto reply) { return cmd::ChannelSend{.request = json(request), .reply = std::move(reply)}; });
  }
  std::string mcp_send(const std::string& request) {
    return ask([&](auto reply) { return cmd::McpSend{.request = json(request), .reply = std::move(reply)}; });
  }
};

TEST_F(ChatSends, ChannelSendChecksInOrderBeforeTheManager) {
  struct Case {
    const char* request;
    const char* reply;
  };
  // No manager is set, so the last row shows that a valid request gets through to the manager
  // check. The first row lacks everything and is refused for the channel, so that check comes
  // first. The placeholder row needs the R"j( delimiter because its text contains a parenthesis
  // followed by a quote.
  const Case cases[] = {
      {R"({})", R"({"ok":false,"error":"channel-send: 'channel' is required"})"},
      {R"({"target":"user:1","channel":5})", R"({"ok":false,"error":"channel-send: 'channel' is required"})"},
      {R"({"channel":" wecom "})", R"({"ok":false,"error":"channel-send: 'target' is required"})"},
      {R"({"channel":"wecom","target":"user:1","media_base64":"@@@@"})",
       R"({"ok":false,"error":"channel-send: invalid media_base64: Invalid symbol 64, offset 0."})"},
      {R"({"channel":"wecom","target":"user:1","message":" \n "})",
       R"({"ok":false,"error":"channel-send: 'message' or 'media_base64' is required"})"},
      {R"({"channel":"wecom","target":" user:CURRENT ","message":"hi"})",
       R"j({"ok":false,"error":"channel-send: refusing placeholder target 'user:CURRENT' (unresolved 'current' placeholder)"})j"},
      {R"({"channel":"wecom","target":"user:1","message":"hi"})",
       R"({"ok":false,"error":"channel manager not running"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(channel_send(c.request), c.reply) << c.request;
}

TEST_F(ChatSends, ChannelSendPassesTheManagersAnswer) {
  // This manager exists but has no channel running, which separates "not running" from a channel
  // that is not implemented and one that is unknown.
  manager_ = std::make_shared<ChannelManager>("t1");
  EXPECT_EQ(channel_send(R"({"channel":" wecom ","target":"user:1","message":"hi"})"),
            R"({"ok":false,"error":"wecom not running"})");
  EXPECT_EQ(channel_send(R"({"channel":"seatalk","target":"user:1","media_base64":"aGk="})"),
            R"({"ok":false,"error":"seatalk not running"})");
  EXPECT_EQ(channel_send(R"({"channel":"kook","target":"chat:1","message":"hi"})"),
            R"({"ok":false,"error":"kook: send not yet implemented in v2; only WeCom/SeaTalk are wired"})");
  EXPECT_EQ(channel_send(R"({"channel":"irc","target":"chat:1","message":"hi"})"),
            R"({"ok":false,"error":"unknown channel: irc"})");
}

TEST_F(ChatSends, McpSendRoutesByReplyToken) {
  // The first token leads to a single chat whose id is still "current", the second to a usable
  // group, so the tests can choose between a refused and an accepted target.
  services_.binding_for_reply_token = [](std::string_view token) -> std::optional<ReplyTokenBinding> {
    if (token == "tok") return ReplyTokenBinding{.binding = "wecom://c/b/single/current"};
    if (token == "tok2")
      return ReplyTokenBinding{.binding = "wecom://c/b/group/g1"};
    return std::nullopt;
  };
  EXPECT_EQ(
      mcp_send(R"({"message":"hi"})"),
      R"({"ok":false,"error":"mcp-send: missing 'reply_token' — pass the reply token from this chat's prompt; )"
      R"(a session that is not bound to a chat cannot send"})");
  EXPECT_EQ(
      mcp_send(R"({"reply_token":"other","message":"hi"})"),
      R"({"ok":false,"error":"mcp-send: unknown 'reply_token' — use the token from the most recent message in this chat"})");
  // The blanks around the token are trimmed before the binding lookup; otherwise the error would
  // be about an unknown token.
  EXPECT_EQ(mcp_send(R"({"reply_token":" tok ","message":""})"),
            R"({"ok":false,"error":"mcp-send: at least one of 'message' or 'file_path' is required"})");
  EXPECT_EQ(
      mcp_send(R"({"reply_token":"tok","message":"hi"})"),
      R"({"ok":false,"error":"mcp-send: refusing to send to placeholder target 'user:current' )"
      R"((unresolved 'current' placeholder) for binding 'wecom://c/b/single/current' — the originating chat )"
      R"(was not resolved"})");
  // With no manager yet, the earlier refusal of "user:current" shows that the target is checked
  // before the manager.
  EXPECT_EQ(mcp_send(R"({"reply_token":"tok2","message":"hi"})"),
            R"({"ok":false,"error":"channel manager not running"})");
  manager_ = std::make_shared<ChannelManager>("t1");
  // The file is read before the channel is tried, so the read error wins over "wecom not running".
  // The comparison stops inside the path and leaves the system's reason open.
  EXPECT_EQ(mcp_send(R"({"reply_token":"tok2","file_path":"/nonexistent/file.txt"})").substr(0, 51),
            R"({"ok":false,"error":"mcp-send: read /nonexistent/fi)");
  EXPECT_EQ(mcp_send(R"({"reply_token":"tok2","message":"hi"})"),
            R"({"ok":false,"error":"wecom not running"})");
}

// A file sent while its chat's turn runs goes to the turn's reply instead of
// out on its own; everything else takes the send road.
class McpSendToRunningTurn : public ChatSends {
 protected:
  void SetUp() override {
    ChatSends::SetUp();
    manager_ = std::make_shared<ChannelManager>("t1");
    services_.binding_for_reply_token = [](std::string_view token) -> std::optional<ReplyTokenBinding> {
      if (token == "tok") return ReplyTokenBinding{.binding = "wecom://c/b/group/g1"};
      return std::nullopt;
    };
    // Records each token exactly as received, so tests can see both its blanks and whether a
    // lookup took place.
    services_.session_for_reply_token = [this](std::string_view token) -> std::optional<std::string> {
      session_lookups_.emplace_back(token);
      if (token == "tok") return std::string("s1");
      return std::nullopt;
    };
    services_.turn_attachments.is_open = [this](std::string_view session) { return open_ && session == "s1"; };
    // Stands in for the real attaching step: it notes team, session, path and binding in one
    // string and answers with a fixed note.
    services_.turn_attachments.attach =
        [this](const std::shared_ptr<ChannelManager>& manager, std::string session, std::string path,
               std::string binding) -> boost::asio::awaitable<std::expected<quorval::records::JsonValue, std::string>> {
      attached_.push_back(manager->team_id() + " " + session + " " + path + " " + binding);
      co_return json(R"({"note":"attached to this turn's reply"})");
    };
    // The file has to exist, or the send road would end in a read error instead of reaching the
    // channel.
    keshd::test_files::write_file(file_, "pdf bytes");
  }

  std::filesystem::path file_ = temp_.home() / "report.pdf";
  bool open_ = true;
  std::vector<std::string> session_lookups_;
  std::vector<std::string> attached_;
};

TEST_F(McpSendToRunningTurn, AFileJoinsTheOpenTurn) {
  keshd::testing::LogCapture log("%v");
  EXPECT_EQ(mcp_send(R"({"reply_token":"tok","message":"see","file_path":")" + file_.string() + R"("})"),
            R"({"ok":true,"result":{"note":"attached to this turn's reply"}})");
  // The session comes from the token, the path from the request and the binding from the token's
  // chat.
  EXPECT_EQ(attached_, std::vector<std::string>{"t1 s1 " + file_.string() + " wecom://c/b/group/g1"});
  EXPECT_EQ(log.count("mcp-send: routing session_id=s1 turn_open=true has_file=true"), 1) << log.text();
}

TEST_F(McpSendToRunningTurn, EverythingElseIsSent) {
  // Starts with a comma and leaves the object open, so each request below adds its own closing
  // brace.
  const std::string file = R"(,"file_path":")" + file_.string() + R"(")";
  // The session is looked up by the token as given: blanks find none.
  EXPECT_EQ(mcp_send(R"({"reply_token":" tok ")" + file + "}"), R"({"ok":false,"error":"wecom not running"})");
  // The binding lookup trims the token but the session lookup does not, so this request has a chat
  // but no turn to join.
  EXPECT_EQ(session_lookups_, std::vector<std::string>{" tok "});
  // An explicit target, even a blank one, always sends at once.
  session_lookups_.clear();
  EXPECT_EQ(mcp_send(R"({"reply_token":"tok","target_override":" ")" + file + "}"),
            R"({"ok":false,"error":"wecom not running"})");
  // The mere presence of the override skips the session lookup altogether.
  EXPECT_TRUE(session_lookups_.empty());
  // Text alone is sent even while the turn runs.
  {
    keshd::testing::LogCapture log("%v");
    EXPECT_EQ(mcp_send(R"({"reply_token":"tok","message":"hi"})"), R"({"ok":false,"error":"wecom not running"})");
    // The turn is found and open, so the missing file is what keeps this message on the send road.
    EXPECT_EQ(log.count("mcp-send: routing session_id=s1 turn_open=true has_file=false"), 1) << log.text();
  }
  // A file after the turn ended is sent on its own.
  open_ = false;
  EXPECT_EQ(mcp_send(R"({"reply_token":"tok")" + file + "}"), R"({"ok":false,"error":"wecom not running"})");
  // Nothing was attached by any of the four sends above, not just by the last one.
  EXPECT_TRUE(attached_.empty());
}

}  // namespace
}  // namespace keshd::daemon::server::channels::test
