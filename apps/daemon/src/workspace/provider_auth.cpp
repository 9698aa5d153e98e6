/*
 * Builds the fixed provider table afresh for each caller and hands JSON encoding to the record
 * descriptions declared beside the types.
 */
#include "workspace/provider_auth.hpp"

#include <array>
#include <string_view>

#include "quorval/records/json.hpp"

namespace keshd::workspace::provider_auth {
namespace {

struct BrowserLogin {
  std::string_view provider;
  std::string_view label;
};

constexpr std::array<BrowserLogin, 3> kBrowserLogins{{
    {"openai", "Browser login"},
    {"anthropic", "Browser login"},
    {"google", "Browser login"},
}};

}  // namespace

ProviderAuthMethods builtin_provider_auth_methods() {
  ProviderAuthMethods methods;
  for (const BrowserLogin& login : kBrowserLogins) {
    // Each provider gets a list of exactly one OAuth method; a provider repeated in the array
    // would replace its earlier entry, not extend it.
    methods.insert_or_assign(
        std::string(login.provider),
        std::vector{ProviderAuthMethod{ProviderAuthMethodType::OAuth, std::string(login.label)}});
  }
  return methods;
}

std::string to_json(const ProviderAuthMethods& methods) {
  return quorval::records::to_json(methods);
}

}  // namespace keshd::workspace::provider_auth
