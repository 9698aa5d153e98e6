/*
 * Checks the text of structured log lines and their way through spdlog: fields follow the message
 * as key=value pairs, and the target is printed as the logger name.
 */
#include "quorval/types/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace quorval::types::log {
namespace {

TEST(StructuredLog, QuotesOnlyValuesThatNeedIt) {
  EXPECT_EQ(format_line("apply: done", {{"team", "t1"}, {"path", "/a b"}, {"empty", ""}, {"eq", "a=b"}}),
            "apply: done team=t1 path=\"/a b\" empty=\"\" eq=\"a=b\"");
}

TEST(StructuredLog, TargetStandsWhereTheLoggerNameDoes) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n|%l|%v");
  // The default logger is shared by the whole process, and the sink refers to the local stream, so
  // the previous logger must be back before that stream is destroyed.
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  spdlog::set_level(spdlog::level::info);
  warn("keshd::config::layout", "purge: removed", {{"path", "x"}});
  debug("keshd::config::layout", "below the level");
  spdlog::set_default_logger(previous);
  EXPECT_EQ(out.str(), "keshd::config::layout|warning|purge: removed path=x\n");
}

}  // namespace
}  // namespace quorval::types::log
