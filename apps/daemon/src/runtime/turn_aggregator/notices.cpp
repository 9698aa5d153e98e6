/*
 * Builds the metadata of a failed reply and recognises notices that are not answers by their
 * opening tag.
 */
#include "runtime/turn_aggregator/notices.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace keshd::runtime::turn_aggregator {

std::string failed_reply_metadata(std::optional<credit_error::CreditError> reason) {
  // The ordered type keeps insertion order; plain nlohmann::json sorts its keys and would put
  // "failure_reason" first.
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  metadata["turn_status"] = "failed";
  if (reason) metadata["failure_reason"] = std::string(credit_error::wire_text(*reason));
  return metadata.dump();
}

bool is_agent_facing_status_notice(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kTags = {
      "[Turn interrupted by user]", "[Permission approval timed out]", "[Runtime idle timeout]",
      "[Turn completed with no final reply]", "[Skill created in unsupported directory]"};
  // Trailing white space cannot matter: every tag ends in "]".
  const std::string_view trimmed = text::trim(text);
  // A prefix is enough because explanatory text follows the tag. A reply that merely quotes a tag
  // further on does not match.
  for (std::string_view tag : kTags)
    if (trimmed.starts_with(tag)) return true;
  return false;
}

}  // namespace keshd::runtime::turn_aggregator
