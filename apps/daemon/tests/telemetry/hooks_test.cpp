#include "telemetry/hooks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keshd::telemetry {
namespace {

using namespace std::chrono_literals;

Event error_event(std::optional<std::string> logger, std::string message) {
  Event event;
  event.logger = std::move(logger);
  event.message = std::move(message);
  return event;
}

struct KeyCase {
  std::optional<std::string> logger;
  std::string message;
  std::string key;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.logger.value_or("-") << " " << c.message;
}

class EventKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(EventKeyTest, WritesWordsWithDigitsAsHash) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(event_key(error_event(c.logger, c.message)), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, EventKeyTest,
    ::testing::Values(KeyCase{"keshd::mqtt", "retry 3 of 5 failed", "keshd::mqtt|retry # of # failed"},
                      KeyCase{"keshd::mqtt", "retry 4 of 5 failed", "keshd::mqtt|retry # of # failed"},
                      KeyCase{std::nullopt, "upgrade to v2 failed id=17", "upgrade to # failed #"},
                      KeyCase{std::nullopt, "  spaced\t\nout\u00a0words ", "spaced out words"},
                      KeyCase{"x", "", "x|"}));

TEST(EventKeyTest, KeepsTheFirst160Characters) {
  const std::string long_message(200, 'a');
  EXPECT_EQ(event_key(error_event(std::nullopt, long_message)), std::string(160, 'a'));
  // Characters, not bytes: each "é" is two bytes.
  std::string accented;
  for (int i = 0; i < 200; ++i)
    accented += "\xC3\xA9";
  EXPECT_EQ(event_key(error_event(std::nullopt, accented)).size(), 320u);
}

TEST(EventKeyTest, PrefersTheLastExceptionThenTheMessageThenTheLogEntry) {
  Event event;
  event.logentry = "from the log entry";
  EXPECT_EQ(event_key(event), "from the log entry");
  event.message = "from the message";
  EXPECT_EQ(event_key(event), "from the message");
  event.exceptions.push_back({.type = "first", .value = "first value"});
  event.exceptions.push_back({.type = "last", .value = "last value"});
  EXPECT_EQ(event_key(event), "last value");
}

TEST(LimiterTest, LetsOneKindThroughOnceADay) {
  Limiter limiter;
  const auto start = MonotonicClock::time_point{} + 1000h;
  EXPECT_TRUE(limiter.admit("k", start));
  EXPECT_FALSE(limiter.admit("k", start + 23h + 59min));
  EXPECT_TRUE(limiter.admit("k", start + 24h));
}

TEST(LimiterTest, LetsTwentyThroughPerHourWindow) {
  Limiter limiter;
  const auto start = MonotonicClock::time_point{} + 1000h;
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(limiter.admit("kind " + std::to_string(i), start + std::chrono::minutes(i)));
  EXPECT_FALSE(limiter.admit("kind 20", start + 59min));
  // The dropped kind was not recorded, so it goes through once a new window opens.
  EXPECT_TRUE(limiter.admit("kind 20", start + 60min));
  EXPECT_TRUE(limiter.admit("kind 21", start + 61min));
}

TEST(HomeTextTest, IsUsedOnlyWhenTwoCharactersOrLonger) {
  EXPECT_EQ(home_text_from(std::nullopt), std::nullopt);
  EXPECT_EQ(home_text_from("/"), std::nullopt);
  EXPECT_EQ(home_text_from(""), std::nullopt);
  EXPECT_EQ(home_text_from("/h"), "/h");
  EXPECT_EQ(home_text_from("/home/\xFFx"), "/home/\xEF\xBF\xBDx");
}

TEST(BeforeSendTest, RemovesPersonalDataAndMasksMessages) {
  Limiter limiter;
  Event event = error_event("keshd::sync", "cannot read /Users/member/x.txt");
  event.logentry = "/Users/member/y token=abc";
  event.user = User{.id = "u1", .username = "member", .ip_address = "10.0.0.1"};
  event.server_name = "member-laptop";
  event.exceptions.push_back({.type = "io", .value = "open /Users/member/z"});
  event.breadcrumbs.push_back({.message = "warned about /Users/member/w password=pw"});

  auto sent = before_send(std::move(event), "/Users/member", limiter);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->user);
  EXPECT_FALSE(sent->server_name);
  EXPECT_EQ(sent->message, "cannot read ~/x.txt");
  EXPECT_EQ(sent->logentry, "~/y token=***");
  EXPECT_EQ(sent->exceptions[0].value, "open ~/z");
  EXPECT_EQ(sent->breadcrumbs[0].message, "warned about ~/w password=***");
}

// Every text the report carries is cleaned, not only its messages.
TEST(BeforeSendTest, MasksLoggerFramesTagsAndCrumbCategories) {
  Limiter limiter;
  Event event = error_event("/Users/member/plugin password=pw1", "failed");
  event.exceptions.push_back(
      {.type = "/Users/member/lib.so token=tk2",
       .value = "boom",
       .frames = {{.function = "load(/Users/member/cfg.toml) secret=s3", .instruction_addr = "0x10"}}});
  event.tags = {{"path", "/Users/member/ws"}, {"auth", "Bearer abcdefghijklmnop"}};
  event.breadcrumbs.push_back({.category = "/Users/member/c api_key=k4", .message = "ok"});

  auto sent = before_send(std::move(event), "/Users/member", limiter);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->logger, "~/plugin password=***");
  EXPECT_EQ(sent->exceptions[0].type, "~/lib.so token=***");
  EXPECT_EQ(sent->exceptions[0].frames[0].function, "load(~/cfg.toml) secret=***");
  EXPECT_EQ(sent->exceptions[0].frames[0].instruction_addr, "0x10");
  EXPECT_EQ(sent->tags, (std::map<std::string, std::string>{{"auth", "Bearer ***"}, {"path", "~/ws"}}));
  EXPECT_EQ(sent->breadcrumbs[0].category, "~/c api_key=***");
  EXPECT_EQ(before_breadcrumb({.category = "/Users/member/d"}, "/Users/member").category, "~/d");
}

TEST(BeforeSendTest, WithoutAHomeMasksNoPath) {
  Limiter limiter;
  auto sent = before_send(error_event(std::nullopt, "cannot read /root/x"), std::nullopt, limiter);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->message, "cannot read /root/x");
}

TEST(BeforeSendTest, DropsARepeatOfTheSameKind) {
  Limiter limiter;
  const auto now = MonotonicClock::now();
  EXPECT_TRUE(before_send(error_event("t", "retry 3 of 5 failed"), std::nullopt, limiter, now));
  EXPECT_FALSE(before_send(error_event("t", "retry 4 of 5 failed"), std::nullopt, limiter, now + 1s));
  EXPECT_TRUE(before_send(error_event("other", "retry 4 of 5 failed"), std::nullopt, limiter, now + 2s));
}

TEST(BeforeBreadcrumbTest, MasksTheMessage) {
  Breadcrumb crumb{.message = "slow disk at /home/ann/cache, secret: xyz"};
  EXPECT_EQ(before_breadcrumb(crumb, "/home/ann").message, "slow disk at ~/cache, secret: ***");
}

}  // namespace
}  // namespace keshd::telemetry
