/*
 * Works out where an explicit chat send goes and hands it to the channel manager. A binding is cut
 * into a scheme and path segments, which give a default target; overrides are then laid over it to
 * form the route. Both send handlers check their input first, take their own reference to the
 * manager, await the dispatch and build a JSON result. The mcp handler starts from a reply token,
 * which must resolve to a binding, and may pass a file to a running turn instead of dispatching
 * it. Failures travel as text.
 */
#include "daemon/server/channels/chat_sends.hpp"

#include <fmt/format.h>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/server/channels/replies.hpp"
#include "daemon/server/channels/send_checks.hpp"
#include "quorval/fileio/read.hpp"

namespace keshd::daemon::server::channels {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::channels";

using keshd::channels::OutboundFile;

// The member when it is a JSON string.
std::optional<std::string_view> string_member(const JsonValue& request, const char* key) {
  // A request that is not an object, a missing key and a value of another type all read as absent,
  // so callers report a wrongly typed field as a missing one.
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  // The view points into the request's own string, so it holds only while the request lives
  // unchanged. The coroutines below keep such views across their steps.
  return std::string_view(it->get_ref<const std::string&>());
}

// Cuts at each slash and keeps empty pieces, so that a segment's position stays meaningful: "a//b"
// gives "a", "" and "b". Empty input gives one empty segment, so the result has at least one
// element. The pieces are views into the input.
std::vector<std::string_view> split_segments(std::string_view rest) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rest.find('/', start);
    segments.push_back(
        rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Makes a blank override count as no override. The result is a view into the caller's text, not a
// copy.
std::optional<std::string_view> non_empty_trimmed(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A path ending in a slash has no file name, and a name that the lossy UTF-8 conversion would
// change cannot be passed on faithfully; both become "file".
std::string file_name_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || text::lossy_utf8(name) != name) return "file";
  return name;
}

}  // namespace

std::expected<BindingTarget, std::string> parse_binding_to_target(std::string_view binding) {
  const std::size_t marker = binding.find("://");
  if (marker == std::string_view::npos)
    return std::unexpected(fmt::format("binding missing scheme: {}", binding));
  const std::string scheme(binding.substr(0, marker));
  const std::vector<std::string_view> segments = split_segments(binding.substr(marker + 3));
  // The path is not looked at for these schemes, so a send for them needs an explicit target.
  if (scheme == "kook" || scheme == "cron" || scheme == "email" || scheme == "feishu" || scheme == "wechat" ||
      scheme == "discord" || scheme == "wechatpad")
    return BindingTarget{.scheme = scheme, .target = std::nullopt};
  if (scheme == "wecom") {
    if (segments.size() < 4) return std::unexpected(fmt::format("wecom binding malformed: {}", binding));
    const std::string_view kind = segments[2];
    if (kind == "group")
      return BindingTarget{.scheme = scheme, .target = fmt::format("chat:{}", segments[3])};
    if (kind == "single" || kind == "external-single")
      return BindingTarget{.scheme = scheme, .target = fmt::format("user:{}", segments[3])};
    return std::unexpected(fmt::format("unknown wecom binding kind: {}", kind));
  }
  if (scheme == "seatalk") {
    if (segments.size() < 3) return std::unexpected(fmt::format("seatalk binding malformed: {}", binding));
    if (segments[0].empty())
      return std::unexpected(fmt::format("seatalk binding missing app id: {}", binding));
    const std::string_view kind = segments[1];
    if (kind == "group")
      return BindingTarget{.scheme = scheme,
                           .target = fmt::format("bot:{}/chat:{}", segments[0], segments[2])};
    if (kind == "single")
      return BindingTarget{.scheme = scheme,
                           .target = fmt::format("bot:{}/user:{}", segments[0], segments[2])};
    return std::unexpected(fmt::format("unknown seatalk binding kind: {}", kind));
  }
  return std::unexpected(fmt::format("unknown binding scheme: {}", scheme));
}

// Channel and target are settled independently: a non-blank override wins, else the scheme and the
// binding's default target are used. Overriding the channel alone therefore keeps the binding's
// target.
std::expected<SendRoute, std::string> resolve_mcp_send_route(
    std::string_view binding, std::optional<std::string_view> channel_override,
    std::optional<std::string_view> target_override) {
  auto parsed = parse_binding_to_target(binding);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto channel_given = non_empty_trimmed(channel_override);
  const std::string channel = channel_given ? std::string(*channel_given) : parsed->scheme;
  // The test is on the settled channel, so a cron binding gets past it when the override names
  // another channel. It then still needs a target override, as cron has no default target.
  if (channel == "cron")
    return std::unexpected(std::string(
        "mcp-send: cron runs have no default chat — pass `channel` and `target` with the reply_token"));
  std::string target;
  if (const auto target_given = non_empty_trimmed(target_override)) {
    target = std::string(*target_given);
  } else if (parsed->target) {
    target = *parsed->target;
  } else {
    return std::unexpected(fmt::format(
        "mcp-send: binding '{}' has no default target — pass an explicit 'target' override", binding));
  }
  target = std::string(text::trim(target));
  // Targets with one of these prefixes are left as they are, including the inner part:
  // "bot:a/single:u1" is not rewritten.
  const bool addressed =
      target.starts_with("user:") || target.starts_with("chat:") || target.starts_with("bot:");
  // These two channels also accept the short forms that cron delivery uses for wecom: "single:u1"
  // becomes "user:u1" and "group:c1" becomes "chat:c1". Text with no known prefix goes through
  // unchanged.
  if (!addressed && (channel == "wecom" || channel == "seatalk")) {
    if (target.starts_with("single:")) {
      target = "user:" + target.substr(7);
    } else if (target.starts_with("group:")) {
      target = "chat:" + target.substr(6);
    }
  }
  return SendRoute{.channel = channel, .target = std::move(target)};
}

// Both parameters are references held across the dispatch, so the caller must keep them alive
// until the coroutine ends. The order of the checks decides which error a request with several
// faults gets.
boost::asio::awaitable<std::string> channel_send_reply(ChannelCommandServices& services,
                                                       const JsonValue& request) {
  const std::string channel(text::trim(string_member(request, "channel").value_or("")));
  const std::string target(text::trim(string_member(request, "target").value_or("")));
  const std::string_view message = string_member(request, "message").value_or("");
  if (channel.empty()) co_return error_reply("channel-send: 'channel' is required");
  if (target.empty()) co_return error_reply("channel-send: 'target' is required");
  // Two levels: a failure means the media could not be decoded, while success with an empty
  // optional means the request carries none.
  auto media = decode_channel_send_media(request);
  if (!media) co_return error_reply(media.error());
  // Blank text counts as no text and is left out of the send. Text that is not blank goes out
  // untrimmed.
  const bool has_text = !text::is_blank(message);
  if (!has_text && !media->has_value())
    co_return error_reply("channel-send: 'message' or 'media_base64' is required");
  if (const auto reason = placeholder_target_reason(target))
    co_return error_reply(
        fmt::format("channel-send: refusing placeholder target '{}' ({})", target, *reason));
  if (!services.channel_manager) co_return error_reply("channel manager not running");
  const bool media_sent = media->has_value();
  std::optional<std::string> text_to_send;
  if (has_text) text_to_send = std::string(message);
  // The manager stays alive for the send even if a reload swaps it meanwhile.
  const std::shared_ptr<ChannelManager> manager = services.channel_manager;
  auto sent = co_await manager->dispatch_send(channel, target, std::move(text_to_send), std::move(*media));
  if (!sent) co_return error_reply(sent.error());
  JsonValue result = JsonValue::object();
  result["channel"] = channel;
  result["target"] = target;
  result["media_sent"] = media_sent;
  co_return ok_reply(std::move(result));
}

// The checks run from the token to its binding, the content, the route, the placeholder test and
// the manager. After them the request either attaches its file to an open turn or is dispatched.
// As in channel_send_reply, both references must outlive the coroutine.
boost::asio::awaitable<std::expected<JsonValue, std::string>> handle_mcp_send(
    ChannelCommandServices& services, const JsonValue& request) {
  const std::string token(text::trim(string_member(request, "reply_token").value_or("")));
  if (token.empty())
    co_return std::unexpected(
        std::string("mcp-send: missing 'reply_token' — pass the reply token from this chat's prompt; a "
                    "session that is not "
                    "bound to a chat cannot send"));
  std::optional<ReplyTokenBinding> found;
  // The lookup is a callback that may be unset, in which case each token is answered as unknown.
  if (services.binding_for_reply_token) found = services.binding_for_reply_token(token);
  if (!found)
    co_return std::unexpected(std::string(
        "mcp-send: unknown 'reply_token' — use the token from the most recent message in this chat"));
  std::optional<std::string> message;
  // Only an empty message is treated as absent here; one made of spaces is kept, whereas
  // channel_send_reply drops it.
  if (const auto given = string_member(request, "message"); given && !given->empty())
    message = std::string(*given);
  const std::optional<std::string_view> file_path = string_member(request, "file_path");
  if (!message && !file_path)
    co_return std::unexpected(std::string("mcp-send: at least one of 'message' or 'file_path' is required"));
  auto route = resolve_mcp_send_route(found->binding, string_member(request, "channel_override"),
                                      string_member(request, "target_override"));
  if (!route) co_return std::unexpected(std::move(route.error()));
  // Tested on the finished route, so a target from an override is checked just like the binding's
  // default.
  if (const auto reason = placeholder_target_reason(route->target))
    co_return std::unexpected(
        fmt::format("mcp-send: refusing to send to placeholder target '{}' ({}) for binding '{}' — the "
                    "originating chat was "
                    "not resolved",
                    route->target, *reason, found->binding));
  if (!services.channel_manager) co_return std::unexpected(std::string("channel manager not running"));
  // A file sent while the chat's turn runs rides on that turn's reply. The
  // session is looked up by the token as given; an explicit target (even a
  // blank one) always sends at once.
  if (!string_member(request, "target_override") && services.session_for_reply_token) {
    const std::string given_token(string_member(request, "reply_token").value_or(""));
    if (const auto session = services.session_for_reply_token(given_token)) {
      // Without an is_open callback the turn counts as closed and the file is sent directly.
      const bool open = services.turn_attachments.is_open && services.turn_attachments.is_open(*session);
      log::info(kLogTarget, "mcp-send: routing",
                {{"session_id", *session},
                 {"turn_open", open ? "true" : "false"},
                 {"has_file", file_path ? "true" : "false"}});
      // The callback gets the path rather than the bytes, and its outcome becomes the outcome of
      // the request, so the file read and the dispatch below are skipped. A send without a file
      // goes on to the dispatch even while the turn is open.
      if (file_path && open && services.turn_attachments.attach)
        co_return co_await services.turn_attachments.attach(services.channel_manager, *session,
                                                            std::string(*file_path), found->binding);
    }
  }
  std::optional<OutboundFile> file;
  if (file_path) {
    const std::filesystem::path path(*file_path);
    // The file is read whole before anything is dispatched, so an unreadable file fails the
    // request without its message going out alone.
    auto bytes = quorval::fileio::read_file(path);
    if (!bytes)
      co_return std::unexpected(fmt::format("mcp-send: read {}: {}", *file_path, bytes.error().message()));
    file = OutboundFile{.bytes = std::move(*bytes), .name = file_name_of(path)};
  }
  const bool message_sent = message.has_value();
  const bool file_sent = file.has_value();
  // An own reference is needed because reload_channels sets the shared pointer to null and shuts
  // the manager down while this coroutine may be waiting.
  const std::shared_ptr<ChannelManager> manager = services.channel_manager;
  auto sent =
      co_await manager->dispatch_send(route->channel, route->target, std::move(message), std::move(file));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  JsonValue result = JsonValue::object();
  result["channel"] = route->channel;
  result["target"] = route->target;
  result["binding"] = found->binding;
  result["message_sent"] = message_sent;
  result["file_sent"] = file_sent;
  co_return result;
}

}  // namespace keshd::daemon::server::channels
