#pragma once

// Structured log events shared by every program: a fixed lower-case message
// naming the operation, then key=value fields, sent to the process's default
// logger with the speaking module's name (its target) where the logger name
// usually stands. A failing sink never fails the operation that logged.

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorval::types::log {

struct Field {
  std::string_view key;
  std::string value;  // quoted when empty or holding blanks, quotes or "="
};

void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// The line as it is logged: message, then " key=value" per field.
std::string format_line(std::string_view message, std::initializer_list<Field> fields);

}  // namespace quorval::types::log
