#pragma once

// The turn-trace upload's two request bodies and its answers. The bodies are
// written with quorval::records::to_json: compact, every key always present,
// in the order declared here.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "backend/error.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api {

namespace prepare_turn_trace_upload {

struct Body {
  std::string team_id;  // the client's own team
  std::string message_id;
  std::uint64_t size = 0;  // bytes of the compressed trace
  std::string sha256;      // of the compressed bytes, 64 lower-case hexadecimal digits

  bool operator==(const Body&) const = default;

  static constexpr auto describe() {
    using R = Body;
    namespace rec = quorval::records;
    return rec::record("Body", rec::field("teamId", &R::team_id), rec::field("messageId", &R::message_id),
                       rec::field("size", &R::size), rec::field("sha256", &R::sha256));
  }
};

struct Resp {
  std::string presigned_put;  // where the trace is uploaded with a PUT

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("presignedPut", &R::presigned_put));
  }
};

}  // namespace prepare_turn_trace_upload

namespace complete_turn_trace_upload {

// The prepare body's four values, then the upload's outcome.
struct Body {
  std::string team_id;
  std::string message_id;
  std::uint64_t size = 0;
  std::string sha256;
  std::string status;  // "uploaded" or "failed"

  bool operator==(const Body&) const = default;

  static constexpr auto describe() {
    using R = Body;
    namespace rec = quorval::records;
    return rec::record("Body", rec::field("teamId", &R::team_id), rec::field("messageId", &R::message_id),
                       rec::field("size", &R::size), rec::field("sha256", &R::sha256),
                       rec::field("status", &R::status));
  }
};

// The answer is thrown away, but must still be one JSON value of any kind;
// an empty or malformed body is the Json variant of BackendError.
std::expected<void, BackendError> read_ignored_answer(std::string_view body);

}  // namespace complete_turn_trace_upload

}  // namespace keshd::backend::cloud_api
