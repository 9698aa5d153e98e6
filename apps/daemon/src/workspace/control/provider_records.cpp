#include "workspace/control/provider_records.hpp"

#include "quorval/records/json.hpp"

namespace keshd::workspace::control {
namespace {

namespace rec = quorval::records;

// Provider documents and requests hold API keys: a value the reader found
// is left out of the message wherever the reader can say it without it.
rec::Error concealed(rec::Error error) {
  if (!error.message_without_value.empty()) error.message = error.message_without_value;
  return error;
}

}  // namespace

std::expected<ProviderAuthRequest, rec::Error> read_provider_auth_request(std::string_view body) {
  auto request = rec::from_json<ProviderAuthRequest>(body);
  if (!request) return std::unexpected(concealed(std::move(request.error())));
  return std::move(*request);
}

std::expected<ProvidersFile, std::string> read_providers_value(const rec::JsonValue& document) {
  auto file = rec::from_json_value<ProvidersFile>(document);
  if (!file) return std::unexpected(concealed(std::move(file.error())).to_string());
  return std::move(*file);
}

std::expected<ProvidersFile, std::string> read_providers_text(std::string_view text) {
  auto file = rec::from_json<ProvidersFile>(text);
  if (!file) return std::unexpected(concealed(std::move(file.error())).to_string());
  return std::move(*file);
}

}  // namespace keshd::workspace::control
