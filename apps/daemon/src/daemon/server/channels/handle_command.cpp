/*
 * Routes commands from the control socket to the channel functions and sends back their answers.
 * One function tells whether a command belongs here; the other finds the type held and awaits the
 * run overload for it. Most overloads answer through the command's reply; the reload, save, model
 * and locale commands send none, so their failures show up only in the log. State shared between
 * commands lives in the services record, which each overload gets by reference.
 */
#include "daemon/server/channels/handle_command.hpp"

#include <fmt/format.h>
#include <type_traits>
#include <utility>

#include "channels/wechat/qr.hpp"
#include "channels/wecom/qr.hpp"
#include "core/log.hpp"
#include "daemon/server/channels/chat_sends.hpp"
#include "daemon/server/channels/config_changes.hpp"
#include "daemon/server/channels/payloads.hpp"
#include "daemon/server/channels/replies.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::daemon::server::channels {
namespace {

namespace cmd = control_socket::command;
namespace gateway = keshd::channels;

constexpr std::string_view kLogTarget = "keshd::daemon::server::channels";

template <class T, class... Types>
constexpr bool is_one_of = (std::is_same_v<T, Types> || ...);

// This list and the chain of branches in handle_channel_command must name the same types. A type
// added only here would be claimed as a channel command and then dropped without an answer.
template <class T>
constexpr bool kIsChannelCommand =
    is_one_of<T, cmd::ChannelReload, cmd::ChannelStatus, cmd::WecomBotsStatus, cmd::SeatalkBotsStatus,
              cmd::ChannelSecretKeys, cmd::WecomChatList, cmd::ChannelSave, cmd::ChannelSet,
              cmd::GatewayModel, cmd::GatewayLocale, cmd::McpSend, cmd::ChannelSend, cmd::WechatQrStart,
              cmd::WechatQrPoll, cmd::WecomQrStart, cmd::WecomQrPoll>;

// A reply whose receiver is gone is dropped without a trace.
void answer(control_socket::TextReply& reply, std::string text) {
  reply.send(std::move(text));
}

// The result envelope of a record: {"ok":true,"result":{…}}.
template <class Record>
std::string record_reply(const std::expected<Record, std::string>& outcome) {
  if (!outcome) return error_reply(outcome.error());
  return ok_reply(quorval::records::to_json_value(*outcome));
}

// ChannelSet's platform and configuration text.
std::pair<std::string, std::string> channel_set_arguments(const JsonValue& request) {
  // A missing or non-string platform stays empty and is later refused as unknown. A missing
  // configuration stays "null", which removes the platform's record just as an explicit null does.
  std::string platform;
  std::string config = "null";
  if (request.is_object()) {
    if (const auto it = request.find("platform"); it != request.end() && it->is_string())
      platform = it->get<std::string>();
    // The value is turned back into text because saving takes JSON text, the same form ChannelSave
    // delivers.
    if (const auto it = request.find("config"); it != request.end()) config = compact_or(*it, "null");
  }
  return {std::move(platform), std::move(config)};
}

// Nothing is answered; reload_channels logs both its failures and its success.
boost::asio::awaitable<void> run(cmd::ChannelReload, ChannelCommandServices& services) {
  co_await reload_channels(services);
}

// The command is taken by value so that its reply lives in the coroutine's own frame while the
// payload is awaited. The other overloads that answer after a wait rely on the same thing.
boost::asio::awaitable<void> run(cmd::ChannelStatus command, ChannelCommandServices& services) {
  answer(command.reply, co_await channel_status_payload(services));
}

boost::asio::awaitable<void> run(cmd::WecomBotsStatus command, ChannelCommandServices& services) {
  answer(command.reply, co_await wecom_bots_status_payload(services));
}

boost::asio::awaitable<void> run(cmd::SeatalkBotsStatus command, ChannelCommandServices& services) {
  answer(command.reply, co_await seatalk_bots_status_payload(services));
}

// Nothing is awaited here; the co_return is what makes this a coroutine like the other overloads.
boost::asio::awaitable<void> run(cmd::ChannelSecretKeys command, ChannelCommandServices& services) {
  answer(command.reply, channel_secret_keys_payload(services));
  co_return;
}

boost::asio::awaitable<void> run(cmd::WecomChatList command, ChannelCommandServices& services) {
  answer(command.reply, co_await wecom_chat_list_payload(services));
}

// With no reply to send, the failure goes to the log, and there only in the form that carries no
// configuration value.
boost::asio::awaitable<void> run(cmd::ChannelSave command, ChannelCommandServices& services) {
  auto saved =
      co_await try_save_channel_config(services, std::move(command.platform), std::move(command.config_json));
  if (!saved) log::error(kLogTarget, fmt::format("channel-save: {}", saved.error().log_text));
}

boost::asio::awaitable<void> run(cmd::ChannelSet command, ChannelCommandServices& services) {
  auto [platform, config] = channel_set_arguments(command.request);
  // The platform is copied, not moved, because the reply below repeats it.
  auto saved = co_await try_save_channel_config(services, platform, std::move(config));
  if (!saved) {
    // The caller gets the full text, which may quote the value it sent; this text is not logged
    // here.
    answer(command.reply, error_reply(saved.error().text));
    co_return;
  }
  // The platform sits at the top level of this reply, not inside a "result" object as in the
  // replies built by ok_reply.
  JsonValue reply = JsonValue::object();
  reply["ok"] = true;
  reply["platform"] = platform;
  answer(command.reply, compact_or(reply, R"({"ok":true,"platform":""})"));
}

// Refusals and failed writes are logged by save_gateway_model, so there is no outcome to handle.
boost::asio::awaitable<void> run(cmd::GatewayModel command, ChannelCommandServices& services) {
  co_await save_gateway_model(services, std::move(command.model));
}

// The save runs without a wait, so the new locale is in force once this step ends.
boost::asio::awaitable<void> run(cmd::GatewayLocale command, ChannelCommandServices& services) {
  save_gateway_locale(services, command.locale);
  co_return;
}

// The handler returns a bare result or an error text, and the envelope is added here.
// channel_send_reply, used by the next overload, returns a finished envelope instead.
boost::asio::awaitable<void> run(cmd::McpSend command, ChannelCommandServices& services) {
  auto sent = co_await handle_mcp_send(services, command.request);
  answer(command.reply, sent ? ok_reply(std::move(*sent)) : error_reply(sent.error()));
}

boost::asio::awaitable<void> run(cmd::ChannelSend command, ChannelCommandServices& services) {
  answer(command.reply, co_await channel_send_reply(services, command.request));
}

// Start and poll are separate commands with their own timeouts, and nothing about the login is
// kept here between them: the poll must bring the code to ask about.
boost::asio::awaitable<void> run(cmd::WechatQrStart command, ChannelCommandServices& services) {
  auto fetched = co_await gateway::wechat::fetch_qr_code(services.settings.endpoints.ilink_base,
                                                         services.settings.wechat_qr_start_timeout);
  answer(command.reply, record_reply(fetched));
}

boost::asio::awaitable<void> run(cmd::WechatQrPoll command, ChannelCommandServices& services) {
  auto status = co_await gateway::wechat::poll_qr_status(services.settings.endpoints.ilink_base,
                                                         std::move(command.qrcode),
                                                         services.settings.wechat_qr_poll_timeout);
  answer(command.reply, record_reply(status));
}

// Works like the WeChat pair, except that the call takes the whole set of endpoints and not a
// single base address.
boost::asio::awaitable<void> run(cmd::WecomQrStart command, ChannelCommandServices& services) {
  auto start = co_await gateway::wecom::fetch_wecom_qr_code(services.settings.endpoints,
                                                            services.settings.wecom_qr_start_timeout);
  answer(command.reply, record_reply(start));
}

// The scode in the command is what ties this poll to an earlier start.
boost::asio::awaitable<void> run(cmd::WecomQrPoll command, ChannelCommandServices& services) {
  auto result = co_await gateway::wecom::poll_wecom_qr_result(
      services.settings.endpoints, std::move(command.scode), services.settings.wecom_qr_poll_timeout);
  answer(command.reply, record_reply(result));
}

}  // namespace

// Looks only at the type held and leaves the command untouched, so it can be asked before the
// command is moved into the handler. The decay strips const and the reference, without which no
// type would match the list.
bool is_channel_command(const control_socket::SockCommand& command) {
  return std::visit([](const auto& variant) { return kIsChannelCommand<std::decay_t<decltype(variant)>>; },
                    command);
}

// The command is owned by this coroutine, while the services are borrowed and must outlive it. A
// variant holds one type at a time, so at most one branch runs and their order does not matter.
boost::asio::awaitable<void> handle_channel_command(control_socket::SockCommand command,
                                                    ChannelCommandServices& services) {
  // One awaited step for the variant held; any other command is not ours.
  if (auto* c = std::get_if<cmd::ChannelReload>(&command)) {
    // The content is moved out of the variant, so the branch has to return and not look at the
    // command again.
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::ChannelStatus>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::WecomBotsStatus>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::SeatalkBotsStatus>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::ChannelSecretKeys>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::WecomChatList>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::ChannelSave>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::ChannelSet>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::GatewayModel>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::GatewayLocale>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::McpSend>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::ChannelSend>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::WechatQrStart>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::WechatQrPoll>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::WecomQrStart>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  if (auto* c = std::get_if<cmd::WecomQrPoll>(&command)) {
    co_await run(std::move(*c), services);
    co_return;
  }
  // Reached when no branch matched. Such a command ends here with neither a reply nor a log line,
  // so is_channel_command should be asked first.
  co_return;
}

}  // namespace keshd::daemon::server::channels
