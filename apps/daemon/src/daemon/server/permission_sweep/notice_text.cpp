/*
 * Builds the Chinese notice texts and the JSON metadata that the sweep posts into sessions. Both
 * permission notices embed the short description made by what. Their minute and hour figures come
 * from this header's own constants, not from the durations the sweep compares ages with, so a
 * changed timeout has to be changed in both places.
 */
#include "daemon/server/permission_sweep/notice_text.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace keshd::daemon::server::permission_sweep {
namespace {

// The part of a tool description a notice shows.
constexpr std::size_t kDescriptionChars = 160;

}  // namespace

std::string what(const kesh::AcpPermissionRequest& request) {
  const std::string_view name = text::trim(request.tool_name);
  // Trimming comes before the cut, so leading blanks use up none of the 160 characters.
  const std::string_view description = text::first_chars(text::trim(request.description), kDescriptionChars);
  if (!name.empty() && !description.empty()) return fmt::format("{}（{}）", name, description);
  if (!name.empty()) return std::string(name);
  if (!description.empty()) return std::string(description);
  return "一个工具调用";
}

std::string waiting_notice(const kesh::AcpPermissionRequest& request) {
  return fmt::format(
      "agent 在等你批准：{}。打开这个会话批准或拒绝，也可以把会话切到完全访问。{} 分钟内没人处理会自动拒绝。",
      what(request), kPermissionTimeoutMinutes);
}

std::string timeout_notice(const kesh::AcpPermissionRequest& request) {
  return fmt::format("等了 {} 分钟没人处理，已自动拒绝：{}。需要的话重新发一次指令。",
                     kPermissionTimeoutMinutes, what(request));
}

std::string question_timeout_notice() {
  return fmt::format("agent 的提问等了 {} 小时没人回答，已自动跳过。需要的话直接在会话里回复。",
                     kQuestionTimeoutHours);
}

std::string question_timeout_metadata(std::string_view request_id) {
  nlohmann::ordered_json question = nlohmann::ordered_json::object();
  // dump throws on invalid UTF-8 by default, so the id is made valid before it goes in.
  question["requestId"] = text::lossy_utf8(request_id);
  question["state"] = "timed_out";
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  metadata["source"] = "daemon";
  metadata["question"] = std::move(question);
  return metadata.dump();
}

}  // namespace keshd::daemon::server::permission_sweep
