#pragma once

// One HTTP request as a handler sees it, and the answer it gives; the
// listener turns the wire form into these and back (Beast stays there).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keshd::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target without its query
  std::string query;   // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (names compare without case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // `body` with "application/json".
  static Response json(unsigned status, std::string body);
  // `body` with "text/plain; charset=utf-8" (none when empty).
  static Response plain(unsigned status, std::string body);

  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace keshd::http
