/*
 * Looks up headers for requests and responses through one shared linear search, and builds the two
 * common kinds of response.
 */
#include "http/errors/message.hpp"

#include <algorithm>
#include <cctype>

namespace keshd::http {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The view points into the stored header, so it holds only while the message lives and its headers
// stay unchanged.
std::optional<std::string_view> find(const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view name) {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return std::string_view(value);
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find(headers, name);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find(headers, name);
}

Response Response::json(unsigned status, std::string body) {
  return Response{
      .status = status, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}

Response Response::plain(unsigned status, std::string body) {
  Response response{.status = status, .headers = {}, .body = std::move(body)};
  // Tests response.body, as the parameter has already been moved from.
  if (!response.body.empty()) response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  return response;
}

}  // namespace keshd::http
