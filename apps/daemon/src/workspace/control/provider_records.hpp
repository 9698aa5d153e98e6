#pragma once

// Provider records of the control store: the provider entries of
// providers.json (device level) and of a workspace's quorval.json (workspace
// level), the credentials request of the workspace API, and the listing
// answer.
//
// Readers match members by exact name, skip members they do not know, and
// refuse a known member given twice in one object ("duplicate field `x`").
// Null reads as absent for the optional strings and is a type error for
// anything else. Each record also reads from its positional form (an array
// of its values in declaration order); a form that ends before a value that
// has no default fails with "invalid length N, expected struct X with M
// elements". Type errors expect "struct ProvidersFile", "struct
// ProviderEntry", "struct ProviderAuthRequest" or "struct
// ProviderModelConfig".
//
// These records carry API keys ("options"."apiKey", "api_key"): the readers'
// error texts leave out the values they found, and ProviderInfo never holds
// an option value.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/records/describe.hpp"
#include "quorval/records/error.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/records/ordered_map.hpp"

namespace keshd::workspace::control {

// One provider as both files store it. Writing keeps only these four
// members; "options" and "models" are left out when empty.
struct ProviderEntry {
  std::optional<std::string> name;
  std::optional<std::string> npm;  // the client package, "@ai-sdk/openai-compatible"
  // "apiKey" and "baseURL" are read; anything else is carried as is.
  quorval::records::OrderedMap<quorval::records::JsonValue> options;
  // Model id to free JSON; entries this store writes are {"name": …}.
  quorval::records::OrderedMap<quorval::records::JsonValue> models;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = ProviderEntry;
    return rec::record("ProviderEntry", rec::field("name", &R::name).skip_if_none(),
                       rec::field("npm", &R::npm).skip_if_none(),
                       rec::field("options", &R::options).or_default().skip_if_empty(),
                       rec::field("models", &R::models).or_default().skip_if_empty());
  }

  bool operator==(const ProviderEntry&) const = default;
};

// Provider id to entry, in the order read; a later entry of a repeated id
// replaces the earlier one where it stands.
using ProviderMap = quorval::records::OrderedMap<ProviderEntry>;

// The provider document as read: only "provider"; every other member of the
// file is ignored. Files are never written from this record.
struct ProvidersFile {
  ProviderMap provider;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("ProvidersFile", rec::field("provider", &ProvidersFile::provider).or_default());
  }
};

struct ProviderModelConfig {
  std::string model_id;
  std::optional<std::string> model_name;  // the id when absent

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = ProviderModelConfig;
    return rec::record("ProviderModelConfig", rec::field("model_id", &R::model_id),
                       rec::field("model_name", &R::model_name));
  }
};

// The body of a credentials write.
struct ProviderAuthRequest {
  std::string api_key;  // blank: keep the stored key
  std::optional<std::string> base_url;
  std::optional<std::string> display_name;
  std::vector<ProviderModelConfig> models;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = ProviderAuthRequest;
    return rec::record("ProviderAuthRequest", rec::field("api_key", &R::api_key),
                       rec::field("base_url", &R::base_url), rec::field("display_name", &R::display_name),
                       rec::field("models", &R::models).or_default());
  }
};

// One provider of a listing; every member always written.
struct ProviderInfo {
  std::string id;
  std::string display_name;
  bool authenticated = false;
  std::optional<std::string> base_url;  // null when "baseURL" is no string
  std::vector<std::string> models;      // the model ids, in no fixed order

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = ProviderInfo;
    return rec::record("ProviderInfo", rec::field("id", &R::id), rec::field("display_name", &R::display_name),
                       rec::field("authenticated", &R::authenticated), rec::field("base_url", &R::base_url),
                       rec::field("models", &R::models));
  }

  bool operator==(const ProviderInfo&) const = default;
};

// A request body, read with path tracking: show the error with
// to_string_with_path() ("models[0].model_id: missing field `model_id` at
// line 1 column 30"). Its kind tells malformed text from a wrong shape.
std::expected<ProviderAuthRequest, quorval::records::Error> read_provider_auth_request(std::string_view body);

// A provider document already parsed (providers.json): a repeated member
// kept its last value when it was parsed. The error is the reader's message.
std::expected<ProvidersFile, std::string> read_providers_value(const quorval::records::JsonValue& document);

// A provider document as text (a workspace's quorval.json): a repeated
// known member fails. The error is the reader's message with its position.
std::expected<ProvidersFile, std::string> read_providers_text(std::string_view text);

}  // namespace keshd::workspace::control
