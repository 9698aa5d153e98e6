/*
 * Builds one text line from a message and its fields and hands it straight to the sinks of
 * spdlog's default logger. The level functions differ only in the level they pass to emit, which
 * filters, formats, writes and then flushes if due.
 */
#include "quorval/types/log.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace quorval::types::log {
namespace {

bool needs_quotes(std::string_view value) {
  return value.empty() || value.find_first_of(" \t\n\"=") != std::string_view::npos;
}

void emit(spdlog::level::level_enum level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  spdlog::logger* logger = spdlog::default_logger_raw();
  // The level is checked before formatting, so a suppressed event builds no string. The default
  // logger may have been set to null.
  if (logger == nullptr || !logger->should_log(level)) return;
  const std::string line = format_line(message, fields);
  // The record only views target and line, so both must stay alive until the sinks are done.
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               level, spdlog::string_view_t(line.data(), line.size()));
  try {
    for (const auto& sink : logger->sinks()) {
      if (sink->should_log(level)) sink->log(msg);
    }
    if (level >= logger->flush_level()) logger->flush();
  } catch (const std::exception&) {
    // A failing sink must never fail the operation that logged.
  }
}

}  // namespace

std::string format_line(std::string_view message, std::initializer_list<Field> fields) {
  std::string line(message);
  for (const Field& field : fields) {
    line += ' ';
    line += field.key;
    line += '=';
    // The debug form adds double quotes and escapes: key k with value a b gives k="a b".
    line += needs_quotes(field.value) ? fmt::format("{:?}", field.value) : field.value;
  }
  return line;
}

void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(spdlog::level::debug, target, message, fields);
}
void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(spdlog::level::info, target, message, fields);
}
void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(spdlog::level::warn, target, message, fields);
}
void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(spdlog::level::err, target, message, fields);
}

}  // namespace quorval::types::log
