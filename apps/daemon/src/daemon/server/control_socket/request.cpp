/*
 * Turns the text of a control-socket request into a command value, paired with the receiving half
 * of a reply when an answer is due. Two tables drive this, one for control words and one for the
 * JSON member cmd; each is searched in order, and the matching entry's function builds the
 * request. For a control word, find_control_word tells how many argument lines belong to it before
 * word_request is given them. Input that matches no entry still yields a value: Unknown for a
 * word, a rejection with its warning for JSON.
 */
#include "daemon/server/control_socket/request.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"

namespace keshd::daemon::server::control_socket {
namespace {

using Arguments = std::vector<std::string>;

// For commands without an answer. The name is kept as a view, so it must outlive the request; the
// callers here pass string literals.
QueuedRequest queued(SockCommand command, std::string_view name) {
  return QueuedRequest{std::move(command), std::nullopt, name};
}

// A command of type C built from `payload` and the sending half of a fresh
// reply; the receiving half stays with the request.
template <class C, class... Payload>
QueuedRequest answered(std::string_view name, bool quiet, Payload&&... payload) {
  // The reply is placed after the payload in the braces, so a command type used here must declare
  // its reply as its last member, as WechatQrPoll does with qrcode and then reply.
  auto [reply, answer] = core::sync::oneshot<std::string>();
  return QueuedRequest{SockCommand(C{std::forward<Payload>(payload)..., std::move(reply)}), std::move(answer),
                       name, quiet};
}

// The builder is a plain function pointer, so the table's lambdas cannot capture anything. It
// takes the arguments by reference in order to move the strings out of them.
struct WordEntry {
  ControlWord word;
  QueuedRequest (*build)(Arguments& arguments);
};

// The array size must equal the number of entries. A size too large would leave entries with an
// empty word and a null builder, which a blank line would match and call.
const std::array<WordEntry, 14> kWords{{
    {{"shutdown", {}}, [](Arguments&) { return queued(command::Shutdown{}, "shutdown"); }},
    {{"channel-reload", {}}, [](Arguments&) { return queued(command::ChannelReload{}, "channel-reload"); }},
    {{"channel-status", {}},
     [](Arguments&) { return answered<command::ChannelStatus>("channel-status", false); }},
    {{"wecom-bots-status", {}},
     [](Arguments&) { return answered<command::WecomBotsStatus>("wecom-bots-status", false); }},
    {{"seatalk-bots-status", {}},
     [](Arguments&) { return answered<command::SeatalkBotsStatus>("seatalk-bots-status", false); }},
    {{"channel-secret-keys", {}},
     [](Arguments&) { return answered<command::ChannelSecretKeys>("channel-secret-keys", false); }},
    {{"wecom-chat-list", {}},
     [](Arguments&) { return answered<command::WecomChatList>("wecom-chat-list", false); }},
    {{"channel-save",
      {"keshd.sock: channel-save missing platform", "keshd.sock: channel-save missing config json"}},
     [](Arguments& a) {
       // Both indexes exist because word_request first sizes the list to the number of warnings
       // above. An index added here needs a warning of its own there.
       return queued(command::ChannelSave{std::move(a.at(0)), std::move(a.at(1))}, "channel-save");
     }},
    {{"gateway-model", {"keshd.sock: gateway-model missing model"}},
     [](Arguments& a) { return queued(command::GatewayModel{std::move(a.at(0))}, "gateway-model"); }},
    {{"gateway-locale", {"keshd.sock: gateway-locale missing locale"}},
     [](Arguments& a) { return queued(command::GatewayLocale{std::move(a.at(0))}, "gateway-locale"); }},
    {{"wechat-qr-start", {}},
     [](Arguments&) { return answered<command::WechatQrStart>("wechat-qr-start", true); }},
    {{"wechat-qr-poll", {"keshd.sock: wechat-qr-poll missing qrcode"}},
     [](Arguments& a) {
       return answered<command::WechatQrPoll>("wechat-qr-poll", true, std::move(a.at(0)));
     }},
    {{"wecom-qr-start", {}},
     [](Arguments&) { return answered<command::WecomQrStart>("wecom-qr-start", true); }},
    {{"wecom-qr-poll", {"keshd.sock: wecom-qr-poll missing scode"}},
     [](Arguments& a) { return answered<command::WecomQrPoll>("wecom-qr-poll", true, std::move(a.at(0))); }},
}};

struct JsonEntry {
  std::string_view cmd;
  QueuedRequest (*build)(JsonValue& request);
};

// Each builder moves the whole parsed object into its command, cmd included. The size must match
// the entries here too, since a spare one would match a request without a cmd and call a null
// builder.
const std::array<JsonEntry, 8> kJsonCommands{{
    {"channel-set",
     [](JsonValue& r) { return answered<command::ChannelSet>("channel-set", false, std::move(r)); }},
    {"mcp-send", [](JsonValue& r) { return answered<command::McpSend>("mcp-send", false, std::move(r)); }},
    {"channel-send",
     [](JsonValue& r) { return answered<command::ChannelSend>("channel-send", false, std::move(r)); }},
    {"skills-manage",
     [](JsonValue& r) { return answered<command::SkillsManage>("skills-manage", false, std::move(r)); }},
    {"knowledge",
     [](JsonValue& r) { return answered<command::Knowledge>("knowledge", false, std::move(r)); }},
    {"app-git-credential",
     [](JsonValue& r) {
       return answered<command::AppGitCredential>("app-git-credential", false, std::move(r));
     }},
    {"prompt-await",
     [](JsonValue& r) { return answered<command::PromptAwait>("prompt-await", false, std::move(r)); }},
    {"cron-prepare-session",
     [](JsonValue& r) {
       return answered<command::CronPrepareSession>("cron-prepare-session", false, std::move(r));
     }},
}};

// A client's text as a warning shows it: quoted and escaped, and when it is
// long only its first kLoggedBytes (cut before a character, never inside
// one) with its whole length after, so a huge request cannot flood the log.
constexpr std::size_t kLoggedBytes = 200;

std::string logged_text(std::string_view text) {
  if (text.size() <= kLoggedBytes) return text::debug_quoted(text);
  std::size_t cut = kLoggedBytes;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to the
  // character's first byte. If a three-byte character fills bytes 199 to 201, the cut goes from
  // 200 to 199 and bytes 0 to 198 are shown. Reading at index 200 is in range because the text is
  // longer than that.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return fmt::format("{}…({} bytes)", text::debug_quoted(text.substr(0, cut)), text.size());
}

// A member's text; empty when the value is no object, or the member is
// absent or not a text.
std::string text_member(const JsonValue& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

std::size_t ControlWord::argument_count() const {
  // Derived from the warnings so the two cannot disagree: channel-save has two and gives 2,
  // gateway-model gives 1, shutdown gives 0.
  std::size_t count = 0;
  for (const auto warning : missing_argument)
    if (!warning.empty()) ++count;
  return count;
}

// The pointer refers to an entry of the constant table, so the caller may keep it and must not
// free it.
const ControlWord* find_control_word(std::string_view line) {
  for (const auto& entry : kWords)
    if (entry.word.word == line) return &entry.word;
  return nullptr;
}

QueuedRequest word_request(std::string_view line, std::vector<std::string> arguments) {
  for (const auto& entry : kWords) {
    if (entry.word.word != line) continue;
    // Makes the list fit what the builder indexes: missing arguments become empty strings and
    // surplus ones are dropped. For channel-save, a list of one gains an empty second entry
    // instead of making at(1) throw.
    arguments.resize(entry.word.argument_count());
    return entry.build(arguments);
  }
  return queued(command::Unknown{std::string(line)}, "unknown");
}

JsonRequest json_request(std::string_view line) {
  auto parsed = quorval::records::parse_json(line);
  if (!parsed) return RejectedRequest{"keshd.sock: JSON parse failed: " + parsed.error().to_string()};
  // A value that is no object, or has no text cmd, gives an empty string here; this matches no
  // entry and ends in the rejection below.
  const std::string cmd = text_member(*parsed, "cmd");
  // Tested ahead of the table because it does not become a command for the loop and so has no
  // entry there.
  if (cmd == "resolve-reply-token") return ResolveReplyTokenRequest{text_member(*parsed, "reply_token")};
  for (const auto& entry : kJsonCommands)
    if (entry.cmd == cmd) return entry.build(*parsed);
  return RejectedRequest{"keshd.sock: unknown JSON cmd: " + logged_text(cmd)};
}

// The command keeps the client's line whole; it is shortened here, when it is logged.
void log_unknown_command(const command::Unknown& unknown) {
  log::warn("keshd::daemon::server::control_socket",
            "keshd.sock: unknown control command: " + logged_text(unknown.line));
}

}  // namespace keshd::daemon::server::control_socket
