#include "config/http_config.hpp"

namespace keshd::config {
namespace {

// The desktop window shell serves the embedded web interface under its own
// scheme with host localhost, and under <scheme>.localhost where a web view
// cannot register a scheme of its own.
constexpr const char* kShellScheme = "quorval-app";

}  // namespace

std::string default_http_bind() {
  return "127.0.0.1:0";
}

std::vector<std::string> default_allowed_origins() {
  const std::string shell(kShellScheme);
  return {
      "http://127.0.0.1:1420",          "http://localhost:1420",   "http://127.0.0.1:5173",
      "http://localhost:5173",          shell + "://localhost",    "https://" + shell + ".localhost",
      "http://" + shell + ".localhost", "https://asset.localhost",
  };
}

std::vector<std::string> default_scopes() {
  return {"sessions:read", "sessions:write", "events:read", "workspace:read"};
}

}  // namespace keshd::config
