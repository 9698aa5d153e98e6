#pragma once

// One MCP server as every layer stores it (device file, team layer,
// workspace layer) and as the workspace API reads and answers it. The
// server's name is the key it is stored under, not a field. Members no field
// names are kept in the order received and written back after the known
// ones, so a record read and written again loses nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorval/records/describe.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/records/ordered_map.hpp"

namespace keshd::workspace::control {

struct McpServerConfig {
  std::string type;  // "local" (a command) or "remote" (a URL); empty when absent
  std::optional<bool> enabled;
  std::vector<std::string> command;  // the program, then its arguments
  quorval::records::OrderedMap<std::string> environment;
  std::optional<std::string> url;
  quorval::records::OrderedMap<std::string> headers;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> source;  // "inherent", "team" or "workspace"
  quorval::records::OrderedMap<quorval::records::JsonValue> extra;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = McpServerConfig;
    return rec::record("McpServerConfig", rec::field("type", &R::type).or_default().skip_if_empty(),
                       rec::field("enabled", &R::enabled).skip_if_none(),
                       rec::field("command", &R::command).or_default().skip_if_empty(),
                       rec::field("environment", &R::environment).or_default().skip_if_empty(),
                       rec::field("url", &R::url).skip_if_none(),
                       rec::field("headers", &R::headers).or_default().skip_if_empty(),
                       rec::field("timeout", &R::timeout).skip_if_none(),
                       rec::field("source", &R::source).skip_if_none())
        .keep_unknown(&R::extra);
  }

  bool operator==(const McpServerConfig&) const = default;
};

// Server name to record. Answers list servers by name; nothing else about
// the order is promised.
using McpServerMap = std::map<std::string, McpServerConfig>;

}  // namespace keshd::workspace::control
