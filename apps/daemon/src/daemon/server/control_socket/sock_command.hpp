#pragma once

// The commands that reach the main loop: one variant per kind of request, in
// a fixed declaration order (the index of a command is part of its identity
// for the loop's dispatch). A command that needs an answer carries the
// sending half of a one-shot reply; its requester keeps the receiving half,
// so a command the loop drops unanswered reads as Closed on the other side.
//
// The queue into the loop is bounded (kCommandQueueCapacity); a sender that
// finds it full waits for room, and a send fails only once the loop's
// receiving end is gone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/sync/channel.hpp"
#include "core/sync/oneshot.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::daemon::server::control_socket {

using JsonValue = quorval::records::JsonValue;
using Bytes = std::vector<std::uint8_t>;

// Most commands answer with the reply line, without its line end.
using TextReply = core::sync::OneshotSender<std::string>;
// A local RPC answers with the encoded response, or an error text.
using RpcReply = core::sync::OneshotSender<std::expected<Bytes, std::string>>;
// A live ingest answers with success, or an error text.
using IngestReply = core::sync::OneshotSender<std::expected<void, std::string>>;

namespace command {

struct Shutdown {};
struct ChannelReload {};
struct ChannelStatus {
  TextReply reply;
};
struct WecomBotsStatus {
  TextReply reply;
};
struct SeatalkBotsStatus {
  TextReply reply;
};
struct ChannelSecretKeys {
  TextReply reply;
};
struct WecomChatList {
  TextReply reply;
};
struct ChannelSave {
  std::string platform;
  std::string config_json;  // JSON text, parsed by the loop
};
struct ChannelSet {
  JsonValue request;  // the whole object, `cmd` included
  TextReply reply;
};
struct GatewayModel {
  std::string model;
};
struct GatewayLocale {
  std::string locale;
};
struct McpSend {
  JsonValue request;
  TextReply reply;
};
struct ChannelSend {
  JsonValue request;
  TextReply reply;
};
struct LocalRpc {
  Bytes request;  // an encoded RpcRequest
  RpcReply reply;
};
struct LiveIngest {
  std::string session_id;
  Bytes payload;
  IngestReply reply;
};
struct SkillsManage {
  JsonValue request;
  TextReply reply;
};
struct Knowledge {
  JsonValue request;
  TextReply reply;
};
struct AppGitCredential {
  JsonValue request;
  TextReply reply;
};
struct PromptAwait {
  JsonValue request;
  TextReply reply;
};
struct CronPrepareSession {
  JsonValue request;
  TextReply reply;
};
struct PrewarmWorkspace {
  std::string workspace_id;
  std::string workspace_path;
};
struct WechatQrStart {
  TextReply reply;
};
struct WechatQrPoll {
  std::string qrcode;
  TextReply reply;
};
struct WecomQrStart {
  TextReply reply;
};
struct WecomQrPoll {
  std::string scode;
  TextReply reply;
};
struct AddWorkspace {
  std::string path;
  TextReply reply;
};
// Any first line that is neither a control word nor a JSON command.
struct Unknown {
  std::string line;  // trimmed
};

}  // namespace command

using SockCommand =
    std::variant<command::Shutdown, command::ChannelReload, command::ChannelStatus, command::WecomBotsStatus,
                 command::SeatalkBotsStatus, command::ChannelSecretKeys, command::WecomChatList,
                 command::ChannelSave, command::ChannelSet, command::GatewayModel, command::GatewayLocale,
                 command::McpSend, command::ChannelSend, command::LocalRpc, command::LiveIngest,
                 command::SkillsManage, command::Knowledge, command::AppGitCredential, command::PromptAwait,
                 command::CronPrepareSession, command::PrewarmWorkspace, command::WechatQrStart,
                 command::WechatQrPoll, command::WecomQrStart, command::WecomQrPoll, command::AddWorkspace,
                 command::Unknown>;

inline constexpr std::size_t kCommandQueueCapacity = 16;

using CommandSender = core::sync::Sender<SockCommand>;
using CommandReceiver = core::sync::Receiver<SockCommand>;

// A fresh command queue with room for kCommandQueueCapacity commands.
inline std::pair<CommandSender, CommandReceiver> command_queue() {
  return core::sync::channel<SockCommand>(kCommandQueueCapacity);
}

// The loop's handling of Unknown: a warning naming the line (its first 200
// bytes when longer, request.hpp), nothing answered.
void log_unknown_command(const command::Unknown& unknown);

}  // namespace keshd::daemon::server::control_socket
