#pragma once

// One line of an agent host's standard output, as its reader takes it: the
// bytes up to (not including) the line feed, or the bytes after the last line
// feed when the output ends. Pure: no I/O, no logging, never throws.
//   blank       nothing is left once the trailing "\r"/"\n" are removed;
//               skipped without a word
//   not_utf8    the bytes are not UTF-8: the output is unreadable from here
//               on and the reader ends as on a read error
//   not_json    the rest is not one JSON value (`error` says why, without
//               quoting the line)
//   response    an object whose "type" is the string "response"
//   record      any other JSON value

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace keshd::runtime::pi_rpc {

// As client.hpp names it; this file stays free of the client's headers.
using Json = nlohmann::ordered_json;

struct HostLine {
  enum class Kind { blank, not_utf8, not_json, response, record };
  Kind kind = Kind::blank;
  Json value;
  std::string error;
};

HostLine read_host_line(std::string_view bytes);

}  // namespace keshd::runtime::pi_rpc
