/*
 * Builds the failure envelope and derives the error's `kind` from its exit code, so the two cannot
 * disagree in an envelope made here. Callers choose the exit code and pass no kind.
 */
#include "cli/app/envelope.hpp"

#include <nlohmann/json.hpp>

namespace keshd::cli::app {

std::string_view kind_for_exit(std::int32_t exit) {
  switch (exit) {
    case 2:
      return "invalid";
    case 3:
      return "unauthenticated";
    case 4:
      return "forbidden";
    case 5:
      return "not_found";
    case 6:
      return "conflict";
    case 8:
      return "unknown";
    default:
      return "upstream";
  }
}

nlohmann::ordered_json error_envelope(std::string_view code, std::string_view message,
                                      const std::optional<std::string>& next, std::int32_t exit,
                                      bool retryable) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the printed text.
  nlohmann::ordered_json error = nlohmann::ordered_json::object();
  error["code"] = code;
  error["message"] = message;
  error["next"] = next ? nlohmann::ordered_json(*next) : nlohmann::ordered_json(nullptr);
  error["retryable"] = retryable;
  error["kind"] = kind_for_exit(exit);
  error["exit"] = exit;

  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["v"] = 1;
  envelope["ok"] = false;
  envelope["error"] = std::move(error);
  return envelope;
}

}  // namespace keshd::cli::app
