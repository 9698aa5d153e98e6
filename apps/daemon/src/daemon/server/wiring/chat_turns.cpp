/*
 * Connects the channel commands to the reply-token registry and to the chat core's turn
 * attachments. The two look-ups forward a token to the registry on each call and keep no state. An
 * attachment goes through attach_through, which builds the neighbours that attach_to_running_turn
 * needs from the given channel manager and awaits the result.
 */
#include "daemon/server/wiring/chat_turns.hpp"

#include <utility>

#include "channels/core/turn_attachments.hpp"
#include "channels/reply_token/registry.hpp"
#include "daemon/server/runtime_lifecycle/turn_attachments.hpp"
#include "quorval/gateway/wecom/media_type.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::wiring {
namespace {

namespace asio = boost::asio;
namespace turns = keshd::channels::core::turn_attachments;

// The arguments are taken by value so that the coroutine frame owns them across its suspensions.
// The manager must not be null, as the neighbours call it unchecked.
asio::awaitable<std::expected<quorval::records::JsonValue, std::string>> attach_through(
    std::shared_ptr<channels::ChannelManager> manager, std::string session_id, std::string file_path,
    std::string binding) {
  // This must stay a named local: upload_attachment is a coroutine lambda that reads its captured
  // manager through the closure, so the closure has to live until the await below is done.
  const runtime_lifecycle::TurnAttachmentChannels neighbours{
      .team_id = [manager] { return manager->team_id(); },
      .upload_attachment = [manager](std::string key, std::string bytes,
                                     std::string mime) -> asio::awaitable<std::expected<std::string, std::string>> {
        // The store is asked for at each upload, and a manager without one gives an error text
        // rather than a null call.
        const auto store = manager->store();
        if (!store) co_return std::unexpected(std::string("channel manager has no chat store"));
        auto uploaded = co_await store->upload_attachment(std::move(key), std::move(bytes), std::move(mime));
        if (!uploaded) co_return std::unexpected(uploaded.error().display());
        co_return std::move(*uploaded);
      },
      .attach = [](std::string_view session, runtime_lifecycle::SessionAttachment attachment) {
        return turns::attach(session, std::move(attachment));
      },
      .resolve_mime = [](std::string_view bytes, std::string_view name) {
        return quorval::gateway::wecom::resolve_mime(bytes, name);
      },
  };
  co_return co_await runtime_lifecycle::attach_to_running_turn(neighbours, std::move(session_id),
                                                               std::move(file_path), std::move(binding));
}

}  // namespace

std::function<std::optional<channels::ReplyTokenBinding>(std::string_view)> registry_binding_lookup() {
  return [](std::string_view token) -> std::optional<channels::ReplyTokenBinding> {
    // An unknown token stays nullopt; a known one is wrapped in the struct that the channel
    // commands expect.
    auto binding = keshd::channels::reply_token::binding_for(token);
    if (!binding) return std::nullopt;
    return channels::ReplyTokenBinding{.binding = std::move(*binding)};
  };
}

std::function<std::optional<std::string>(std::string_view)> registry_session_lookup() {
  return [](std::string_view token) { return keshd::channels::reply_token::session_for(token); };
}

channels::TurnAttachmentHooks turn_attachment_hooks() {
  return channels::TurnAttachmentHooks{
      .is_open = [](std::string_view session_id) { return turns::is_open(session_id); },
      .attach = [](const std::shared_ptr<channels::ChannelManager>& manager, std::string session_id,
                   std::string file_path, std::string binding) {
        // A plain lambda suffices here, since it only starts the free coroutine, which takes its
        // own copy of the shared manager.
        return attach_through(manager, std::move(session_id), std::move(file_path), std::move(binding));
      },
  };
}

}  // namespace keshd::daemon::server::wiring

#pragma GCC diagnostic pop
