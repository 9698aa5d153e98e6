/*
 * Decides whether a request declares a JSON body and words the plain-text refusal when it does
 * not, or when decoding fails. The content type is cut at its parameters, trimmed and lowercased
 * before it is compared.
 */
#include "http/errors/json_body.hpp"

#include <algorithm>
#include <cctype>

namespace keshd::http::errors {
namespace {

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_json_media_type(std::string_view content_type) {
  // Without a ";" find gives npos and substr keeps the whole text; "Application/JSON;
  // charset=utf-8" becomes "application/json".
  const std::string media = lower_trimmed(content_type.substr(0, content_type.find(';')));
  if (media == "application/json") return true;
  // The prefix has 12 characters and the suffix 5, so more than 17 demands a name between them:
  // "application/+json" is refused.
  return media.starts_with("application/") && media.size() > 17 && media.ends_with("+json");
}

}  // namespace

std::expected<void, Response> require_json_content_type(const Request& request) {
  const auto content_type = request.header("content-type");
  // An absent header is refused like a wrong type.
  if (content_type && is_json_media_type(*content_type)) return {};
  return std::unexpected(Response::plain(415, "Expected request with `Content-Type: application/json`"));
}

Response json_body_rejection(const quorval::records::Error& error) {
  if (error.kind == quorval::records::ErrorKind::data)
    return Response::plain(
        422, "Failed to deserialize the JSON body into the target type: " + error.to_string_with_path());
  return Response::plain(400, "Failed to parse the request body as JSON: " + error.to_string());
}

}  // namespace keshd::http::errors
