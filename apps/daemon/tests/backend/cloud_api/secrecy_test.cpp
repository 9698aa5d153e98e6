// Access and refresh tokens never reach a log line or an error text, whatever
// the cloud answers.

#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using namespace testing;

class CloudSecrecy : public CloudTest {};

TEST_F(CloudSecrecy, NoTokenReachesTheLogOrAnErrorText) {
  keshd::testing::LogCapture log;
  std::vector<std::string> errors;
  auto note = [&](const auto& result) {
    if (!result) errors.push_back(result.error().message());
  };
  CloudApiBackend backend = make_backend();

  // A rotation, a 401 with its retry, a refused refresh.
  script.enqueue_refresh(
      json(200, R"({"accessToken":"AT-SECRET-X","refreshToken":"RT-SECRET-NEW","expiresAt":)" +
                    std::to_string(ManualClock::kStartEpoch + 3600) + "}"));
  script.enqueue_api(json(401, R"({"error":{"message":"expired"}})"));
  note(run_awaitable(backend.get<Echo>("/v1/me")));
  backend.invalidate_access_token_cache();
  script.enqueue_refresh(json(401, R"({"error_description":"no"})"));
  note(run_awaitable(backend.get<Echo>("/v1/me")));
  note(run_awaitable(backend.get<Echo>("/v1/me")));  // held off

  // Token answers whose values are of the wrong type, or that would end a
  // header line.
  for (const std::string& answer : std::vector<std::string>{
           R"({"accessToken":"AT-SECRET-Y","expiresAt":"RT-SECRET-Z"})",
           R"({"accessToken":["AT-SECRET-Y"]})",
           R"({"accessToken":"AT-SECRET-Y","refreshToken":5})",
           R"({"accessToken":"AT-SECRET-Y\r\nX-Evil: 1","expiresAt":)" +
               std::to_string(ManualClock::kStartEpoch + 3600) + "}",
       }) {
    backend.invalidate_access_token_cache();
    script.enqueue_refresh(json(200, answer));
    note(run_awaitable(backend.get<Echo>("/v1/me")));
  }
  // A rotation into a file that now belongs to another claim.
  ProviderConfig other = config;
  other.team_id = "team-2";
  other.refresh_token = "RT-SECRET-OTHER";
  ASSERT_TRUE(ProviderConfig::write_backend_toml(backend_toml, other));
  backend.invalidate_access_token_cache();
  script.enqueue_refresh(json(200, R"({"accessToken":"AT-SECRET-W","refreshToken":"RT-SECRET-W"})"));
  note(run_awaitable(backend.get<Echo>("/v1/me")));

  ASSERT_GE(errors.size(), 5u);
  for (const std::string& error : errors)
    EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
  EXPECT_GE(log.lines().size(), 2u) << log.text();
  EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
  // The header that would have smuggled a line never went out.
  for (const auto& request : cloud.requests())
    EXPECT_FALSE(request.header("X-Evil")) << request.target;
}

}  // namespace
}  // namespace keshd::backend::cloud_api
