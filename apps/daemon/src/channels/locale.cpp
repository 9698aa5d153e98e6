/*
 * Holds the gateways' language in one atomic, so it can be set and read from different threads
 * without a lock.
 */
#include "channels/locale.hpp"

#include <atomic>

namespace keshd::channels {
namespace {

std::atomic<GatewayLocale> g_locale{GatewayLocale::English};

}  // namespace

GatewayLocale parse_locale_or_default(std::optional<std::string_view> text) {
  // The match is exact: "ZH" and "zh-TW" give English.
  if (text && (*text == "zh" || *text == "zh-CN" || *text == "zh-cn")) return GatewayLocale::Chinese;
  return GatewayLocale::English;
}

void set_gateway_locale(GatewayLocale locale) {
  g_locale.store(locale);
}

GatewayLocale gateway_locale() {
  return g_locale.load();
}

}  // namespace keshd::channels
