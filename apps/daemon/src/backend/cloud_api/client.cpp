/*
 * Makes request ids and turns failed cloud calls into BackendErrors. The body of an answer outside
 * 2xx is read by read_error_envelope, and decode_error picks the error from the status and that
 * result, using status_text where neither gives a message. A send that got no usable answer goes
 * through network_error instead. Nothing is shared between calls except one random generator per
 * thread.
 */
#include "backend/cloud_api/client.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <utility>

namespace keshd::backend::cloud_api {
namespace {

struct Reason {
  std::uint16_t status;
  std::string_view phrase;
};

// The IANA registry's statuses and their reason phrases.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Writes two digits per byte, high half first: 0x4f gives "4f", so the 16 bytes of a UUID fill the
// 32 reserved characters.
std::string hex_of(const boost::uuids::uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const std::uint8_t byte : id) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

}  // namespace

std::string request_id() {
  // The generator asks the system for randomness on every call; one per
  // thread, as it keeps no shared state worth a lock.
  thread_local boost::uuids::random_generator generator;
  return hex_of(generator());
}

std::optional<CloudErrorEnvelope> read_error_envelope(std::string_view body) {
  auto envelope = quorval::records::from_json<CloudErrorEnvelope>(body);
  // The parse error is dropped on purpose of the return type: a body that is no envelope, such as
  // an HTML page, just leaves decode_error to choose its own text.
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

// Looks for an exact match: 404 gives "404 Not Found", while 299 is not in the table and keeps its
// number in front of the unknown-status text.
std::string status_text(std::uint16_t status) {
  for (const Reason& reason : kReasons) {
    if (reason.status == status) return std::to_string(status) + " " + std::string(reason.phrase);
  }
  return std::to_string(status) + " <unknown status code>";
}

BackendError decode_error(std::uint16_t status, std::optional<CloudErrorEnvelope> envelope) {
  // The status is tested before the envelope, so a 401 stays an Auth error whatever code the cloud
  // sent; the request pipeline clears the token and tries again on that kind. The envelope's code
  // is dropped here and for 404.
  if (status == 401)
    return BackendError::auth(envelope ? std::move(envelope->error.message) : "Cloud API unauthorized");
  if (status == 404)
    return BackendError::not_found(envelope ? std::move(envelope->error.message) : "not found");
  if (envelope) {
    // The code may be absent even when the envelope is there: a 409 with just a message gives a
    // Provider error with that message and no code.
    return BackendError::provider(std::string(kProvider), std::move(envelope->error.code),
                                  std::move(envelope->error.message));
  }
  return BackendError::provider(std::string(kProvider), std::nullopt,
                                "Cloud API request failed with status " + status_text(status));
}

// Has the same shape as a 502 without an envelope, so only the message tells the two apart.
BackendError network_error(const quorval::transport::HttpError& error) {
  return BackendError::provider(std::string(kProvider), std::nullopt, error.display());
}

}  // namespace keshd::backend::cloud_api
