/*
 * Checks what a scheduled job is told when it turns a chat's reply token into a delivery target.
 * The token tests register a binding, take the token the registry hands back and resolve it
 * through registry_bindings(), so registration and lookup are exercised together. Answers are
 * compared as whole JSON strings, which pins key order and error wording as well as the target.
 * The last test skips the token and passes bindings straight to cron_delivery_target.
 */
#include "daemon/server/reply_token/resolve.hpp"

#include <gtest/gtest.h>

#include <string>

#include "channels/reply_token/registry.hpp"
#include "daemon/server/channels/cron_delivery.hpp"

namespace keshd::daemon::server::reply_token {
namespace {

using channels::cron_delivery_target;
using channels::CronDelivery;

// "resolve-reply-token" over the real registry: what a scheduled job's reply
// is told for each kind of chat binding.
TEST(ResolveReplyToken, AnswersForEveryBindingKind) {
  struct Case {
    const char* binding;
    const char* answer;
  };
  // An external-single binding comes out as plain single:u2, and the /thread/t tail of a seatalk
  // binding is left out of the target. The discord row needs the j delimiter because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {"wecom://corp/bot/single/u1", R"({"ok":true,"channel":"wecom","to":"single:u1"})"},
      {"wecom://corp/bot/external-single/u2", R"({"ok":true,"channel":"wecom","to":"single:u2"})"},
      {"wecom://corp/bot/group/g1", R"({"ok":true,"channel":"wecom","to":"group:g1"})"},
      {"wecom://corp/bot/single/", R"({"ok":false,"error":"wecom user id is empty"})"},
      {"wecom://corp/bot/group/", R"({"ok":false,"error":"wecom chat id is empty"})"},
      {"wecom://corp/bot", R"({"ok":false,"error":"wecom binding malformed: wecom://corp/bot"})"},
      {"seatalk://app9/group/c1", R"({"ok":true,"channel":"seatalk","to":"bot:app9/group:c1"})"},
      {"seatalk://app9/single/u1/thread/t", R"({"ok":true,"channel":"seatalk","to":"bot:app9/single:u1"})"},
      {"seatalk://app9/single/", R"({"ok":false,"error":"seatalk user id is empty"})"},
      {"cron://job-1/run-2",
       R"({"ok":false,"error":"this reply_token is a cron run, not a chat — pass single:<userid> or group:<chatid>"})"},
      {"discord://guild/channel",
       R"j({"ok":false,"error":"channel discord has no pin-able chat id; set delivery.to to an explicit target (wecom: single:<userid> or group:<chatid>)"})j"},
      {"no-scheme", R"({"ok":false,"error":"binding missing scheme: no-scheme"})"},
  };
  for (const Case& c : cases) {
    const std::string token = keshd::channels::reply_token::register_with_session("dev-resolve", c.binding, "s1");
    EXPECT_EQ(resolve_reply_token_cron_json(token, registry_bindings()), c.answer) << c.binding;
  }
}

TEST(ResolveReplyToken, TheTokenIsTrimmedAndMustBeKnown) {
  const std::string token =
      keshd::channels::reply_token::register_with_session("dev-trim", "wecom://c/b/group/g7", std::nullopt);
  EXPECT_EQ(resolve_reply_token_cron_json(" \t" + token + "\n", registry_bindings()),
            R"({"ok":true,"channel":"wecom","to":"group:g7"})");
  // Blanks trim down to nothing, which is reported as a missing token and not as an unknown one.
  EXPECT_EQ(resolve_reply_token_cron_json("  ", registry_bindings()),
            R"({"ok":false,"error":"missing reply_token"})");
  EXPECT_EQ(resolve_reply_token_cron_json("ffffffffffffffffffffffffffffffff", registry_bindings()),
            R"({"ok":false,"error":"unknown reply_token — use the token from this chat's prompt"})");
}

TEST(CronDeliveryTarget, ABindingThatDoesNotParseIsRefusedWithItsError) {
  // The app id sits between the second and third slash, so here it is empty.
  EXPECT_EQ(cron_delivery_target("seatalk:///group/x").error(), "seatalk binding missing app id: seatalk:///group/x");
  EXPECT_EQ(cron_delivery_target("irc://x").error(), "unknown binding scheme: irc");
}

}  // namespace
}  // namespace keshd::daemon::server::reply_token
