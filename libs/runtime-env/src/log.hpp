#pragma once

// Structured log events: a fixed message followed by key=value fields, sent to
// the process's default logger under the module's target name.

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorval::runtime_env::log {

struct Field {
  std::string_view key;
  std::string value;
};

void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

}  // namespace quorval::runtime_env::log
