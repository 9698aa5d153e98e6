#pragma once

// Captures what the code under test logs, one line per event:
// "<level> <message with fields>" unless another spdlog pattern is given
// ("%n" shows the event's target).

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace keshd::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& pattern = "%l %v") : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern(pattern);
    logger_ = std::make_shared<spdlog::logger>("capture", sink);
    logger_->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger_);
  }
  ~LogCapture() {
    spdlog::set_default_logger(previous_);
    spdlog::drop("capture");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }
  std::string text() const { return stream_.str(); }
  // Events below `level` are not recorded from now on.
  void set_level(spdlog::level::level_enum level) { logger_->set_level(level); }
  // How many events contain `needle`.
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& line : lines())
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream stream_;
};

}  // namespace keshd::testing
