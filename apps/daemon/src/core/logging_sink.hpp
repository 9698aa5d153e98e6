#pragma once

// The spdlog sink that writes each event as one line to the daemon's
// rotating log file, without colour codes. Included only where loggers are
// built, to keep spdlog's sink headers out of the rest of the daemon.

#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "core/logging.hpp"

namespace keshd::logging {

// The line's full form: UTC time stamp, level, logger name, message.
inline constexpr const char* kLogLinePattern = "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v";

// The sink's own mutex guards only the formatter; the file has its own lock.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingLogSink(RotatingLogWriter writer);

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override {}

 private:
  RotatingLogWriter writer_;
};

}  // namespace keshd::logging
