#pragma once

// The answer of an attachment upload. Unlike every other answer, a body that
// does not read as this record counts as a failure to decode the HTTP answer,
// a transport failure: the Provider variant of BackendError for "cloud_api",
// no code, and the message "error decoding response body: " followed by the
// reader's message.

#include <expected>
#include <string>
#include <string_view>

#include "backend/error.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api::upload_attachment_bytes {

struct Resp {
  std::string url;  // where the cloud keeps the attachment, as it returns it

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("url", &R::url));
  }
};

// The stored attachment's URL from a 2xx answer body.
std::expected<std::string, BackendError> read_attachment_url(std::string_view body);

}  // namespace keshd::backend::cloud_api::upload_attachment_bytes
