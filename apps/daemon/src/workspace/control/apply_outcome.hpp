#pragma once

// How a change made through the control store takes effect. Written in JSON
// as a bare lower-case string ("applied_live"); its debug form is the value's
// name ("AppliedLive").

#include <string_view>

#include "quorval/records/describe.hpp"

namespace keshd::workspace::control {

enum class ApplyOutcome {
  AppliedLive,      // already in force in running agent hosts
  ReloadRequired,   // files changed; the workspace's runtimes must reload
  RestartRequired,  // provider credentials changed; agent hosts must restart
};

constexpr auto describe(quorval::records::Tag<ApplyOutcome>) {
  return quorval::records::string_enum<ApplyOutcome>("ApplyOutcome",
                                                     {{ApplyOutcome::AppliedLive, "applied_live"},
                                                      {ApplyOutcome::ReloadRequired, "reload_required"},
                                                      {ApplyOutcome::RestartRequired, "restart_required"}});
}

constexpr std::string_view to_text(ApplyOutcome outcome) {
  switch (outcome) {
    case ApplyOutcome::AppliedLive:
      return "applied_live";
    case ApplyOutcome::ReloadRequired:
      return "reload_required";
    case ApplyOutcome::RestartRequired:
      return "restart_required";
  }
  return "reload_required";
}

constexpr std::string_view debug_name(ApplyOutcome outcome) {
  switch (outcome) {
    case ApplyOutcome::AppliedLive:
      return "AppliedLive";
    case ApplyOutcome::ReloadRequired:
      return "ReloadRequired";
    case ApplyOutcome::RestartRequired:
      return "RestartRequired";
  }
  return "ReloadRequired";
}

}  // namespace keshd::workspace::control
