#pragma once

// Structured log events of the config module: a fixed message followed by
// key=value fields, sent to the process's default logger under the name of
// the module that speaks ("keshd::config::layout", ...).

#include <initializer_list>
#include <string>
#include <string_view>

namespace keshd::config::log {

struct Field {
  std::string_view key;
  std::string value;
};

void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

}  // namespace keshd::config::log
