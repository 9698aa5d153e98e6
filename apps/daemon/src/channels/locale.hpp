#pragma once

// The process-wide language of the gateways' own texts (slash commands,
// notices). "zh", "zh-CN" and "zh-cn" select Chinese; anything else, or no
// locale, English.

#include <optional>
#include <string_view>

namespace keshd::channels {

enum class GatewayLocale { English, Chinese };

GatewayLocale parse_locale_or_default(std::optional<std::string_view> text);

void set_gateway_locale(GatewayLocale locale);
GatewayLocale gateway_locale();

}  // namespace keshd::channels
