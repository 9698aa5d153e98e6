/*
 * Changes the gateway settings held in the shared services record, writes them to disk and brings
 * the running channels into line. Channel and model changes go to team.toml and are followed by a
 * reload, which reads the files back and replaces the manager. The locale goes to daemon.toml and
 * is applied directly, with no reload. The write has to come before the reload, because the reload
 * replaces the in-memory configuration with what the files say.
 */
#include "daemon/server/channels/config_changes.hpp"

#include <fmt/format.h>
#include <optional>
#include <utility>

#include "channels/locale.hpp"
#include "config/team_config.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "quorval/records/json.hpp"

namespace keshd::daemon::server::channels {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::channels";

// Meant for failures whose text quotes no configuration value, so the caller's text can also be
// logged. The copy is taken from the member because the argument has already been moved from.
ChannelSaveFailure same_for_both(std::string text) {
  ChannelSaveFailure failure{.text = std::move(text), .log_text = {}};
  failure.log_text = failure.text;
  return failure;
}

// Replaces `slot` with the record read from `text`, or gives the platform's
// parse error.
template <class Record>
std::expected<void, ChannelSaveFailure> replace_record(std::optional<Record>& slot, std::string_view platform,
                                                       std::string_view text) {
  // Parsing into a separate value first leaves the existing record untouched when the text is bad.
  auto parsed = quorval::records::from_json<Record>(text);
  if (!parsed)
    return std::unexpected(ChannelSaveFailure{
        .text = fmt::format("parse {}: {}", platform, parsed.error().to_string()),
        .log_text = fmt::format("parse {}: {}", platform, parsed.error().to_string_without_value())});
  slot = std::move(*parsed);
  return {};
}

// A removal does not parse the text, and removing a record that is not there succeeds.
template <class Record>
std::expected<void, ChannelSaveFailure> apply_record(std::optional<Record>& slot, std::string_view platform,
                                                     std::string_view text, bool remove) {
  if (remove) {
    slot.reset();
    return {};
  }
  return replace_record(slot, platform, text);
}

// Picks the slot by exact, case-sensitive name. The removal test ignores surrounding blanks, so "
// null " clears the record too. Only memory is changed; the caller persists it.
std::expected<void, ChannelSaveFailure> apply_channel_change(config::ChannelsConfig& channels,
                                                             std::string_view platform,
                                                             std::string_view text) {
  const bool remove = text::trim(text) == "null";
  if (platform == "discord") return apply_record(channels.discord, platform, text, remove);
  if (platform == "wecom") return apply_record(channels.wecom, platform, text, remove);
  if (platform == "feishu") return apply_record(channels.feishu, platform, text, remove);
  if (platform == "kook") return apply_record(channels.kook, platform, text, remove);
  if (platform == "wechat") return apply_record(channels.wechat, platform, text, remove);
  if (platform == "wechatpad") return apply_record(channels.wechatpad, platform, text, remove);
  if (platform == "email") return apply_record(channels.email, platform, text, remove);
  if (platform == "seatalk") return apply_record(channels.seatalk, platform, text, remove);
  return std::unexpected(same_for_both(fmt::format("unknown platform '{}'", platform)));
}

// A model name or a locale is an identifier; anything longer is no name
// and would only swell the file it is saved in.
constexpr std::size_t kMaxNameBytes = 256;

// The refusal of a trimmed value longer than a name can be; logged under
// the command's word.
std::optional<std::string> too_long(std::string_view word, std::string_view what, std::string_view value) {
  // The limit is inclusive and counts bytes, not characters: 256 bytes pass, 257 are refused, and
  // a non-ASCII character uses up several.
  if (value.size() <= kMaxNameBytes) return std::nullopt;
  return fmt::format("{}: {} too long ({} bytes, at most {}), nothing saved", word, what, value.size(),
                     kMaxNameBytes);
}

// Storing none instead of an empty string is what lets a blank value clear a setting.
std::optional<std::string> trimmed_or_none(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// Everything that can fail on reading happens on a fresh record before the running state is
// touched. After that there is no way back: the old manager is shut down before its successor is
// built.
boost::asio::awaitable<void> reload_channels(ChannelCommandServices& services) {
  auto fresh = config::DaemonConfig::load(services.layout.daemon_toml());
  if (!fresh) {
    log::error(kLogTarget, fmt::format("channel-reload: failed to read config: {}", fresh.error().message()));
    co_return;
  }
  if (auto hydrated = config::team_config::hydrate(services.layout, *fresh); !hydrated) {
    log::error(kLogTarget,
               fmt::format("channel-reload: team.toml unreadable, keeping the running channels: {}",
                           hydrated.error().message));
    co_return;
  }
  // The id comes from the running configuration, not from the file, and has to be copied before
  // that configuration is overwritten below.
  fresh->actor.id = services.config.actor.id;
  // The shared pointer is emptied before the first wait, so a send that arrives during the
  // shutdown finds no manager and gets "channel manager not running". Sends already under way hold
  // their own reference.
  std::shared_ptr<ChannelManager> running = std::exchange(services.channel_manager, nullptr);
  if (running) {
    log::info(kLogTarget, "channel-reload: shutting down current channel manager");
    co_await running->shutdown();
  }
  // The new record must be in place first, since the manager is built from a clone of it.
  services.config = std::move(*fresh);
  services.channel_manager =
      co_await keshd::channels::build_and_start_channel_manager(services.config.clone(), services.backend);
  log::info(kLogTarget, "channel-reload: ok");
}

// Success means that the change was written, not that the channels came back: reload_channels logs
// its own failures and returns nothing. A failure in either earlier step skips the reload, so the
// running manager goes on with its old settings.
boost::asio::awaitable<std::expected<void, ChannelSaveFailure>> try_save_channel_config(
    ChannelCommandServices& services, std::string platform, std::string config_json) {
  using Saved = std::expected<void, ChannelSaveFailure>;
  if (auto changed = apply_channel_change(services.config.channels, platform, config_json); !changed) {
    Saved failed = std::unexpected(std::move(changed.error()));
    co_return failed;
  }
  if (auto persisted = config::team_config::persist_from(services.layout, services.config); !persisted) {
    Saved failed = std::unexpected(
        same_for_both(fmt::format("failed to persist team.toml: {}", persisted.error().message)));
    co_return failed;
  }
  log::info(kLogTarget, fmt::format("channel-save: persisted {}, reloading channel manager", platform));
  co_await reload_channels(services);
  co_return Saved{};
}

// The length is checked on the trimmed text, which is also what gets stored. When the write fails,
// the new model stays in memory although no reload applies it.
boost::asio::awaitable<void> save_gateway_model(ChannelCommandServices& services, std::string model) {
  if (auto refused = too_long("gateway-model", "model", text::trim(model))) {
    log::error(kLogTarget, *refused);
    co_return;
  }
  services.config.channels.model = trimmed_or_none(model);
  if (auto persisted = config::team_config::persist_from(services.layout, services.config); !persisted) {
    log::error(kLogTarget,
               fmt::format("gateway-model: failed to persist team.toml: {}", persisted.error().message));
    co_return;
  }
  log::info(kLogTarget, "gateway-model: persisted, reloading channel manager",
            {{"model", services.config.channels.model.value_or("")}});
  co_await reload_channels(services);
}

// Takes effect before the save, so after a failed save the gateways already use the new locale
// while daemon.toml still has the old one.
void save_gateway_locale(ChannelCommandServices& services, std::string_view locale) {
  if (auto refused = too_long("gateway-locale", "locale", text::trim(locale))) {
    log::error(kLogTarget, *refused);
    return;
  }
  services.config.locale = trimmed_or_none(locale);
  const auto& stored = services.config.locale;
  // A cleared locale is passed as none, which leaves the choice of a default to the parser.
  keshd::channels::set_gateway_locale(keshd::channels::parse_locale_or_default(
      stored ? std::optional<std::string_view>(*stored) : std::nullopt));
  if (auto saved = services.config.save(services.layout.daemon_toml()); !saved) {
    log::error(kLogTarget,
               fmt::format("gateway-locale: failed to persist daemon.toml: {}", saved.error().message()));
    return;
  }
  log::info(kLogTarget, "gateway-locale: persisted and applied", {{"locale", stored.value_or("")}});
}

}  // namespace keshd::daemon::server::channels
