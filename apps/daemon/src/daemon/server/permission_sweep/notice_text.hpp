#pragma once

// The texts the permission sweep posts into sessions: the waiting notice of
// a permission request, its timed-out notice and the timed-out notice of a
// question, with the metadata of a question notice. A request is described
// by its trimmed tool name and the first 160 characters of its trimmed tool
// description ("name（description）", either alone when the other is empty,
// "一个工具调用" when both are).

#include <string>
#include <string_view>

#include "quorval/proto/kesh/agent_event.pb.hpp"

namespace keshd::daemon::server::permission_sweep {

// How long a request waits before its waiting notice, before it is denied,
// and how long a question waits before it is dismissed.
inline constexpr int kNoticeDelaySeconds = 60;
inline constexpr int kPermissionTimeoutMinutes = 30;
inline constexpr int kQuestionTimeoutHours = 2;

std::string what(const kesh::AcpPermissionRequest& request);
std::string waiting_notice(const kesh::AcpPermissionRequest& request);
std::string timeout_notice(const kesh::AcpPermissionRequest& request);
std::string question_timeout_notice();

// {"source":"daemon","question":{"requestId":…,"state":"timed_out"}}
std::string question_timeout_metadata(std::string_view request_id);

}  // namespace keshd::daemon::server::permission_sweep
