#pragma once

// What an error report carries: one event with its exceptions and the
// breadcrumbs that led to it, in the Sentry protocol's terms.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace keshd::telemetry {

enum class Level { debug, info, warning, error, fatal };

std::string_view level_name(Level level);

struct Breadcrumb {
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  Level level = Level::warning;
  std::optional<std::string> category;  // the logger that wrote it
  std::optional<std::string> message;
};

struct StackFrame {
  std::string function;
  std::optional<std::string> instruction_addr;  // "0x…"
};

struct ExceptionRecord {
  std::string type;
  std::optional<std::string> value;
  std::vector<StackFrame> frames;  // outermost call first
};

struct User {
  std::optional<std::string> id;
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
};

struct Event {
  std::string event_id;  // 32 lower-case hexadecimal digits
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  Level level = Level::error;
  std::optional<std::string> logger;
  std::optional<std::string> message;
  std::optional<std::string> logentry;  // the message of its log entry
  std::vector<ExceptionRecord> exceptions;
  std::vector<Breadcrumb> breadcrumbs;
  std::optional<User> user;
  std::optional<std::string> server_name;
  std::string release;
  std::string environment;
  std::map<std::string, std::string> tags;
  // Context name -> its fields ("os" -> name, version).
  std::map<std::string, std::map<std::string, std::string>> contexts;
};

// A fresh random event id.
std::string new_event_id();

// "2024-05-01T12:00:00.123Z"
std::string rfc3339(std::chrono::system_clock::time_point time);

// The event as the protocol's JSON payload. Text that is not valid UTF-8 is
// written with U+FFFD in its place.
std::string event_json(const Event& event);

}  // namespace keshd::telemetry
