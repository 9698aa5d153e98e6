#pragma once

// The outside addresses the gateways call, as settings: the WeCom server API
// (its bot message MCP endpoint), the WeCom web site's QR registration
// service and the WeChat bot service. Tests point them at local servers.

#include <string>

namespace keshd::channels {

struct GatewayEndpoints {
  std::string wecom_api_base = "https://qyapi.weixin.qq.com";
  std::string wecom_web_base = "https://work.weixin.qq.com";
  std::string ilink_base = "https://ilinkai.weixin.qq.com";
};

// The WeChat bot service's default base URL.
inline std::string default_ilink_base_url() {
  return GatewayEndpoints{}.ilink_base;
}

}  // namespace keshd::channels
