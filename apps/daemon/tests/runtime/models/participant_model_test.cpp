/*
 * Checks that a participant's new model is written to the cloud by a spawned task, with one call
 * that carries session, actor and model. The fake cloud records the calls and the log capture
 * shows what was reported, while the test decides when the io_context runs.
 */
#include "runtime/models/participant_model.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"

namespace keshd::runtime::models {
namespace {

TEST(ParticipantModel, OneUpdateOfTheParticipantsModel) {
  testing::LogCapture log;
  auto cloud = std::make_shared<testing::FakeBackend>();
  cloud->succeed("update_participant_model");
  boost::asio::io_context io;
  spawn_persist_participant_model(io.get_executor(), cloud, "s-1", "actor-1", "openai/gpt-5");
  EXPECT_TRUE(cloud->calls().empty()) << "ran before the caller returned";
  io.run();
  EXPECT_EQ(cloud->calls(), std::vector<std::string>{"update_participant_model:s-1;actor-1;openai/gpt-5"});
  EXPECT_EQ(log.count("warning"), 0) << log.text();
}

TEST(ParticipantModel, AFailureIsLoggedOnceAndNotRetried) {
  testing::LogCapture log;
  auto cloud = std::make_shared<testing::FakeBackend>();
  cloud->fail("update_participant_model", keshd::backend::BackendError::not_found("participant"));
  boost::asio::io_context io;
  spawn_persist_participant_model(io.get_executor(), cloud, "s-1", "actor-1", "openai/gpt-5");
  // The run returns only when no work is left, so a retry waiting on a timer would also have been
  // counted below.
  io.run();
  EXPECT_EQ(cloud->calls().size(), 1u);
  EXPECT_EQ(log.count("warning update_participant_model failed e="), 1) << log.text();
  EXPECT_EQ(log.count("session_id=s-1"), 1) << log.text();
}

}  // namespace
}  // namespace keshd::runtime::models
