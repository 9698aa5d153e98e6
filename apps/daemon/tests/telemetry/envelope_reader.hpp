#pragma once

// Reads back what the sender posted: the envelope's header, the event item's
// header and the event.

#include <nlohmann/json.hpp>
#include <string>

namespace keshd::telemetry_tests {

struct ReadEnvelope {
  nlohmann::json header;
  nlohmann::json item_header;
  std::string payload;
  nlohmann::json event;
  bool ends_with_newline = false;
};

inline ReadEnvelope read_envelope(const std::string& body) {
  ReadEnvelope read;
  const std::size_t first = body.find('\n');
  const std::size_t second = body.find('\n', first + 1);
  read.header = nlohmann::json::parse(body.substr(0, first));
  read.item_header = nlohmann::json::parse(body.substr(first + 1, second - first - 1));
  const std::size_t length = read.item_header.value("length", std::size_t{0});
  read.payload = body.substr(second + 1, length);
  read.event = nlohmann::json::parse(read.payload);
  read.ends_with_newline = body.size() == second + 1 + length + 1 && body.back() == '\n';
  return read;
}

}  // namespace keshd::telemetry_tests
