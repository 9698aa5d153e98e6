#pragma once

// ChannelManager: the running chat gateways of one team. It keeps at most one
// gateway each for Discord, Feishu, KOOK, WeChat, WeChatPad and e-mail and a
// list of WeCom and of SeaTalk bot gateways, behind one asynchronous lock.
//
// No gateway protocol is wired yet: a manager is built with its team id and
// no running gateway, so every platform reads as not connected without an
// error, the bot lists are empty and a send names the platform that is not
// running. The lock and the readers are in place for the gateways to come.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/backend_store/keshd_channel_store.hpp"
#include "config/daemon_config.hpp"
#include "core/sync/async_lock.hpp"

namespace keshd::channels {

// The platforms in the order every status list shows them.
inline constexpr std::array<std::string_view, 8> kPlatforms = {"discord", "wecom",     "feishu", "kook",
                                                               "wechat",  "wechatpad", "email",  "seatalk"};

// What a gateway reports of its connection.
struct GatewayStatus {
  bool connected = false;
  std::optional<std::string> last_error;
  bool operator==(const GatewayStatus&) const = default;
};

struct PlatformStatus {
  std::string_view platform;
  GatewayStatus status;
  bool operator==(const PlatformStatus&) const = default;
};

// One running bot gateway: its bot id (WeCom) or app id (SeaTalk).
struct BotStatus {
  std::string id;
  GatewayStatus status;
  bool operator==(const BotStatus&) const = default;
};

// A file to send: its bytes and its name.
struct OutboundFile {
  std::string bytes;
  std::string name;
};

class ChannelManager {
 public:
  explicit ChannelManager(std::string team_id, std::shared_ptr<backend_store::KeshdChannelStore> store = nullptr);

  // The team the channels were started with.
  const std::string& team_id() const { return team_id_; }
  // The chat store the gateways record through; null when built without one.
  const std::shared_ptr<backend_store::KeshdChannelStore>& store() const { return store_; }

  // One entry per platform in kPlatforms order; WeCom and SeaTalk are
  // connected when any bot is, with the first bot error in list order.
  boost::asio::awaitable<std::vector<PlatformStatus>> status_snapshot() const;
  // Per running WeCom (SeaTalk) bot gateway, in list order.
  boost::asio::awaitable<std::vector<BotStatus>> wecom_bots_status() const;
  boost::asio::awaitable<std::vector<BotStatus>> seatalk_bots_status() const;

  // Sends text and/or one file through a running gateway.
  boost::asio::awaitable<std::expected<void, std::string>> dispatch_send(std::string channel,
                                                                         std::string target,
                                                                         std::optional<std::string> message,
                                                                         std::optional<OutboundFile> file);

  // Stops every running gateway; the manager runs none afterwards.
  boost::asio::awaitable<void> shutdown();

 private:
  std::string team_id_;
  std::shared_ptr<backend_store::KeshdChannelStore> store_;
  keshd::core::sync::AsyncLock lock_;
};

// Builds the manager of the configuration's active team and starts its
// enabled gateways; null when the configuration names no team.
// Its chat store works over `backend`; a null backend gives a manager
// without a store.
boost::asio::awaitable<std::shared_ptr<ChannelManager>> build_and_start_channel_manager(
    config::DaemonConfig config, std::shared_ptr<backend::Backend> backend);

}  // namespace keshd::channels
