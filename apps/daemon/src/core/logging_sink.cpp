/*
 * Formats each event into a local buffer and passes it on in a single write, so the file rotates
 * between events and not inside one.
 */
#include "core/logging_sink.hpp"

#include <spdlog/pattern_formatter.h>

namespace keshd::logging {

RotatingLogSink::RotatingLogSink(RotatingLogWriter writer) : writer_(std::move(writer)) {
  set_formatter_(
      std::make_unique<spdlog::pattern_formatter>(kLogLinePattern, spdlog::pattern_time_type::utc));
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& message) {
  spdlog::memory_buf_t line;
  formatter_->format(message, line);
  writer_.write_all(std::string_view(line.data(), line.size()));
}

}  // namespace keshd::logging
