// Team configuration answers: the version acknowledgement, the team's skills
// and environment secrets, and the bootstrap answer's broker.

#include "backend/cloud_api/answers/team_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/cloud_api/answers/bootstrap.hpp"
#include "read_support.hpp"

namespace keshd::backend::cloud_api {
namespace {

using testing::read_failure;
using testing::read_ok;

// ok has three states: true, false and unset. A missing or null ok must stay distinguishable from
// an explicit false, so it is not defaulted.
TEST(CloudTeamConfigAnswers, TheAcknowledgementIsAsSent) {
  using report_client_version::ClientVersionAck;
  EXPECT_EQ(read_ok<ClientVersionAck>(R"({"ok":true})").ok, true);
  EXPECT_EQ(read_ok<ClientVersionAck>(R"({"ok":false})").ok, false);
  EXPECT_EQ(read_ok<ClientVersionAck>("{}").ok, std::nullopt);
  EXPECT_EQ(read_ok<ClientVersionAck>(R"({"ok":null})").ok, std::nullopt);
  EXPECT_EQ(read_failure<ClientVersionAck>(R"({"ok":"yes"})"),
            "invalid type: string \"yes\", expected a boolean at line 1 column 11");
}

TEST(CloudTeamConfigAnswers, TeamSkillsNeedTheirItems) {
  using records::TeamSkillRow;
  // A row may leave out its version and installed flag, which then read as 0 and false. The rows
  // stay in the order sent, "b" before "a".
  EXPECT_EQ(read_ok<team_skills::Resp>(
                R"({"items":[{"slug":"b","latestVersion":3},{"slug":"a","installed":true}]})")
                .items,
            (std::vector<TeamSkillRow>{{.slug = "b", .latest_version = 3, .installed = false},
                                       {.slug = "a", .latest_version = 0, .installed = true}}));
  EXPECT_EQ(read_failure<team_skills::Resp>("{}"), "missing field `items` at line 1 column 2");
}

// Stands in for the interface's environment secret row, which reads itself.
struct SecretRow {
  std::string name;

  // EXPECT_EQ on vectors of rows compares them element by element and needs this operator.
  bool operator==(const SecretRow&) const = default;

  // The reader learns the row's shape from here: its name for error texts, and which key fills
  // which member. The Resp template takes the row type as its parameter, so a row has to bring
  // this description along.
  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("TeamEnvSecretRow", rec::field("name", &SecretRow::name));
  }
};

TEST(CloudTeamConfigAnswers, EnvironmentSecretsDefaultToNone) {
  using Resp = team_env_secrets::Resp<SecretRow>;
  // Unlike the team skills, a missing list is accepted here and reads as empty. Null is still
  // refused, so only leaving the member out means none.
  EXPECT_TRUE(read_ok<Resp>("{}").items.empty());
  EXPECT_EQ(read_ok<Resp>(R"({"items":[{"name":"B"},{"name":"A"}]})").items,
            (std::vector<SecretRow>{{"B"}, {"A"}}));
  EXPECT_EQ(read_failure<Resp>(R"({"items":null})"),
            "invalid type: null, expected a sequence at line 1 column 13");
}

TEST(CloudBootstrapAnswer, NoMqttBlockIsNoBroker) {
  EXPECT_EQ(read_ok<BootstrapResponse>("{}").mqtt, std::nullopt);
  EXPECT_EQ(read_ok<BootstrapResponse>(R"({"mqtt":null,"features":{}})").mqtt, std::nullopt);
  // Once the block is there, url is required, and a tcpUrl does not make up for it. The fallback
  // below covers a blank url, not a missing one.
  EXPECT_EQ(read_failure<BootstrapResponse>(R"({"mqtt":{"tcpUrl":"tcp://b"}})"),
            "missing field `url` at line 1 column 28");
}

TEST(CloudBootstrapAnswer, TheBrokerIsTheUrlUnlessItIsBlank) {
  struct Case {
    std::string mqtt;
    std::string broker;
  };
  // Blank means empty or whitespace only, U+00A0 included; then tcpUrl is used. A url with any
  // other character is returned untrimmed, spaces and all. With a blank url and no tcpUrl the
  // result is an empty text, so a caller can get a broker that is empty.
  const std::vector<Case> cases = {
      {R"({"url":" wss://b/mqtt ","tcpUrl":"tcp://b"})", " wss://b/mqtt "},
      {R"({"url":"   ","tcpUrl":"tcp://b"})", "tcp://b"},
      {R"({"url":"\u00a0","tcpUrl":"tcp://b"})", "tcp://b"},
      {R"({"url":"","tcpUrl":null})", ""},
      {R"({"url":""})", ""},
  };
  for (const auto& c : cases) {
    auto answer = read_ok<BootstrapResponse>(R"({"mqtt":)" + c.mqtt + "}");
    ASSERT_TRUE(answer.mqtt) << c.mqtt;
    EXPECT_EQ(broker_url(*answer.mqtt), c.broker) << c.mqtt;
  }

  // auto makes login an object of its own, so it outlives the temporary answer it is taken from.
  auto login = read_ok<BootstrapResponse>(R"({"mqtt":{"url":"u","username":"dev","password":"p4ss"}})").mqtt;
  ASSERT_TRUE(login);
  EXPECT_EQ(login->username, "dev");
  EXPECT_EQ(login->password, "p4ss");
}

}  // namespace
}  // namespace keshd::backend::cloud_api
