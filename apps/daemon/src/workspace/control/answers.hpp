#pragma once

// The workspace API's answers of the control store, written as compact JSON
// (no white space between tokens). The writers live in one unit so that the
// records codec is compiled once for them, not in every caller.

#include <optional>
#include <string>
#include <vector>

#include "quorval/records/describe.hpp"
#include "workspace/control/apply_outcome.hpp"
#include "workspace/control/provider_records.hpp"
#include "workspace/control/runtime_status.hpp"

namespace keshd::workspace::control {

// The answer of a control-store write: {"outcome":"restart_required"}.
struct ApplyResponse {
  ApplyOutcome outcome = ApplyOutcome::ReloadRequired;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("ApplyResponse", rec::field("outcome", &ApplyResponse::outcome));
  }

  bool operator==(const ApplyResponse&) const = default;
};

// The answer of a skills refresh; "outcome" is left out (never null) when
// the refresh produced none.
struct SkillsRefreshResponse {
  bool ok = false;
  std::string status;
  std::optional<ApplyOutcome> outcome;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = SkillsRefreshResponse;
    return rec::record("SkillsRefreshResponse", rec::field("ok", &R::ok), rec::field("status", &R::status),
                       rec::field("outcome", &R::outcome).skip_if_none());
  }

  bool operator==(const SkillsRefreshResponse&) const = default;
};

std::string answer_json(const ApplyResponse& answer);
std::string answer_json(const SkillsRefreshResponse& answer);
std::string answer_json(const RuntimeStatus& answer);
std::string answer_json(const RuntimeRefreshDto& answer);
std::string answer_json(const EnvActivationDiagnostics& answer);
// A JSON array in the order given.
std::string answer_json(const std::vector<ProviderInfo>& answer);

}  // namespace keshd::workspace::control
