#pragma once

// The sign-in methods some LLM providers offer besides a stored API key,
// per provider id: a fixed built-in table that the workspace API answers,
// unchanged, as one JSON object (provider id -> array of methods):
//
//   {"anthropic":[{"type":"oauth","label":"Browser login"}],"google":[...],"openai":[...]}
//
// Clients look providers up by key; the key order carries no meaning. A
// provider the table does not name has no key.

#include <map>
#include <string>
#include <vector>

#include "quorval/records/describe.hpp"

namespace keshd::workspace::provider_auth {

enum class ProviderAuthMethodType {
  OAuth,  // "oauth": sign-in through a browser
  Api,    // "api": an API key (no built-in entry uses it)
};

constexpr auto describe(quorval::records::Tag<ProviderAuthMethodType>) {
  return quorval::records::string_enum<ProviderAuthMethodType>(
      "ProviderAuthMethodType",
      {{ProviderAuthMethodType::OAuth, "oauth"}, {ProviderAuthMethodType::Api, "api"}});
}

struct ProviderAuthMethod {
  ProviderAuthMethodType type = ProviderAuthMethodType::OAuth;
  std::string label;

  bool operator==(const ProviderAuthMethod&) const = default;

  static constexpr auto describe() {
    using R = ProviderAuthMethod;
    namespace records = quorval::records;
    return records::record("ProviderAuthMethod", records::field("type", &R::type),
                           records::field("label", &R::label));
  }
};

// Provider id -> that provider's methods.
using ProviderAuthMethods = std::map<std::string, std::vector<ProviderAuthMethod>>;

// A new copy of the built-in table on every call.
ProviderAuthMethods builtin_provider_auth_methods();

// The table as the compact JSON object the workspace API answers.
std::string to_json(const ProviderAuthMethods& methods);

}  // namespace keshd::workspace::provider_auth
