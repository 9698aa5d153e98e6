#pragma once

// The records of a provider login as the settings pane sees them: its
// status, the question it waits on, and the snapshot that the poll route
// answers. A snapshot is written as one JSON object whose keys always come
// in this order and are always present:
//
//   {"provider_id": "...", "status": "running"|"succeeded"|"failed",
//    "events": [...], "cursor": N,
//    "prompt": null | {"prompt_id": "...", "prompt": <the host's prompt>},
//    "error": null | "...", "refresh_error": null | "..."}
//
// Write it with quorval::records::to_json. Brings in nlohmann/json.hpp:
// include it only where a snapshot is built or written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/records/describe.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::runtime::pi_rpc::login {

using JsonValue = quorval::records::JsonValue;

enum class LoginStatus {
  Running,    // begun, not yet ended
  Succeeded,  // the host reported the end with success
  Failed,     // the host reported a failure, or its output ended first
};

constexpr auto describe(quorval::records::Tag<LoginStatus>) {
  return quorval::records::string_enum<LoginStatus>("LoginStatus", {{LoginStatus::Running, "running"},
                                                                    {LoginStatus::Succeeded, "succeeded"},
                                                                    {LoginStatus::Failed, "failed"}});
}

constexpr std::string_view to_text(LoginStatus status) {
  switch (status) {
    case LoginStatus::Running:
      return "running";
    case LoginStatus::Succeeded:
      return "succeeded";
    case LoginStatus::Failed:
      return "failed";
  }
  return "failed";
}

// The question a login waits on: the host's prompt id and its prompt object
// verbatim (null when the host sent none).
struct PendingPrompt {
  std::string prompt_id;
  JsonValue prompt;

  bool operator==(const PendingPrompt&) const = default;

  static constexpr auto describe() {
    using R = PendingPrompt;
    namespace rec = quorval::records;
    return rec::record("PendingPrompt", rec::field("prompt_id", &R::prompt_id),
                       rec::field("prompt", &R::prompt));
  }
};

// A login as one poll sees it: the events from the poll's cursor on, and
// `cursor`, the number of events so far (the cursor of the next poll).
struct LoginSnapshot {
  std::string provider_id;
  LoginStatus status = LoginStatus::Running;
  std::vector<JsonValue> events;
  std::uint64_t cursor = 0;
  std::optional<PendingPrompt> prompt;
  std::optional<std::string> error;
  std::optional<std::string> refresh_error;

  bool operator==(const LoginSnapshot&) const = default;

  static constexpr auto describe() {
    using R = LoginSnapshot;
    namespace rec = quorval::records;
    return rec::record("LoginSnapshot", rec::field("provider_id", &R::provider_id),
                       rec::field("status", &R::status), rec::field("events", &R::events),
                       rec::field("cursor", &R::cursor), rec::field("prompt", &R::prompt),
                       rec::field("error", &R::error), rec::field("refresh_error", &R::refresh_error));
  }
};

}  // namespace keshd::runtime::pi_rpc::login
