/*
 * Maps the interface's enums to fixed texts; the returned views point at string literals, so they
 * stay valid for the whole run.
 */
#include "backend/interface_records.hpp"

namespace keshd::backend {

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Head:
      return "HEAD";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Connect:
      return "CONNECT";
    case HttpMethod::Options:
      return "OPTIONS";
    case HttpMethod::Trace:
      return "TRACE";
    case HttpMethod::Patch:
      return "PATCH";
  }
  // Reached only by a value outside the enumerators, since every enumerator returns above.
  return "GET";
}

std::string_view status_text(TurnTraceStatus status) {
  // Everything but Uploaded reads as failed, so a new enumerator needs its own case here and in
  // debug_name.
  return status == TurnTraceStatus::Uploaded ? "uploaded" : "failed";
}

std::string_view debug_name(TurnTraceStatus status) {
  return status == TurnTraceStatus::Uploaded ? "Uploaded" : "Failed";
}

}  // namespace keshd::backend
