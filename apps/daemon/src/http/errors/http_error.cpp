/*
 * Turns a handler's HttpError into the response sent to the client. The error's code is an index
 * into one constant table, which supplies the name, status and title, so a handler chooses only
 * the code and the detail text. into_response copies these into a record, encodes it as JSON and
 * then adds the optional headers the error carries.
 */
#include "http/errors/http_error.hpp"

#include <array>
#include <utility>

#include "quorval/records/json.hpp"

namespace keshd::http::errors {
namespace {

struct CodeInfo {
  std::string_view name;
  unsigned status;
  std::string_view title;
};

// Entries stand in the order of ErrorCode, since info() indexes by the enumerator's value:
// session_busy is 4 and so finds the fifth row, status 409. A code added or moved in the enum
// needs the same change here, or later codes answer with another's status.
constexpr std::array<CodeInfo, 13> kCodes{{
    {"unauthorized", 401, "Unauthorized"},
    {"forbidden", 403, "Forbidden"},
    {"not_found", 404, "Not found"},
    {"session_not_found", 404, "Session not found"},
    {"session_busy", 409, "Session busy"},
    {"runtime_unavailable", 503, "Runtime unavailable"},
    {"rate_limited", 429, "Too many requests"},
    {"validation_failed", 422, "Validation failed"},
    {"event_gone", 410, "Event window expired"},
    {"conflict", 409, "Conflict"},
    {"bad_request", 400, "Bad request"},
    {"internal", 500, "Internal server error"},
    {"not_implemented", 501, "Not implemented"},
}};

const CodeInfo& info(ErrorCode code) {
  return kCodes.at(static_cast<std::size_t>(code));
}

struct ProblemBody {
  std::string type;
  std::string title;
  unsigned status = 0;
  std::string detail;
  std::string code;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = ProblemBody;
    return rec::record("ProblemBody", rec::field("type", &R::type), rec::field("title", &R::title),
                       rec::field("status", &R::status), rec::field("detail", &R::detail),
                       rec::field("code", &R::code));
  }
};

// Header text: visible ASCII and tabs only.
bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned cast puts bytes from 0x80 up above 0x7e, so they are refused whether or not
    // char is signed; CR and LF fall below 0x20.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

}  // namespace

std::string_view code_name(ErrorCode code) {
  return info(code).name;
}

unsigned code_status(ErrorCode code) {
  return info(code).status;
}

std::string_view code_title(ErrorCode code) {
  return info(code).title;
}

// Leaves both optional headers unset, even for ErrorCode::unauthorized; a 401 that needs its
// WWW-Authenticate challenge comes from unauthorized() instead.
HttpError HttpError::make(ErrorCode code, std::string detail) {
  return HttpError{.code = code, .detail = std::move(detail), .www_authenticate = {}, .retry_after_secs = {}};
}

HttpError HttpError::unauthorized(std::string detail) {
  return HttpError{.code = ErrorCode::unauthorized,
                   .detail = std::move(detail),
                   .www_authenticate = std::string("Bearer realm=\"keshd\""),
                   .retry_after_secs = {}};
}

Response into_response(const HttpError& error) {
  const CodeInfo& code = info(error.code);
  const ProblemBody body{
      .type = "https://quorval/errors/" + std::string(code.name),
      .title = std::string(code.title),
      .status = code.status,
      .detail = error.detail,
      .code = std::string(code.name),
  };
  Response response{.status = code.status,
                    .headers = {{"content-type", "application/problem+json"}},
                    .body = quorval::records::to_json(body)};
  // A challenge with a forbidden byte is left out, and the rest of the answer still goes out.
  if (error.www_authenticate && valid_header_value(*error.www_authenticate))
    response.headers.emplace_back("www-authenticate", *error.www_authenticate);
  if (error.retry_after_secs)
    response.headers.emplace_back("retry-after", std::to_string(*error.retry_after_secs));
  return response;
}

}  // namespace keshd::http::errors
