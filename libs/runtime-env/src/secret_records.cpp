#include "secret_records.hpp"

#include <nlohmann/json.hpp>

namespace quorval::runtime_env::secret_records {
namespace {

using Json = nlohmann::json;

std::expected<Json, std::string> parse_object(std::string_view text, std::string_view record) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (!value.is_object()) return std::unexpected("invalid type, expected struct " + std::string(record));
  return value;
}

std::expected<std::string, std::string> string_field(const Json& object, const char* name, bool required) {
  auto it = object.find(name);
  if (it == object.end()) {
    if (required) return std::unexpected("missing field `" + std::string(name) + "`");
    return std::string();
  }
  if (!it->is_string()) return std::unexpected(std::string("invalid type, expected a string"));
  return it->get<std::string>();
}

}  // namespace

std::expected<team_crypto::EncryptedEnvelope, std::string> read_envelope(std::string_view json) {
  auto object = parse_object(json, "EncryptedEnvelope");
  if (!object) return std::unexpected(object.error());
  auto v = object->find("v");
  if (v == object->end()) return std::unexpected(std::string("missing field `v`"));
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 0xFFFFFFFFu) {
    return std::unexpected(std::string("invalid type, expected u32"));
  }
  auto nonce = string_field(*object, "nonce", true);
  if (!nonce) return std::unexpected(nonce.error());
  auto ciphertext = string_field(*object, "ciphertext", true);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  return team_crypto::EncryptedEnvelope{static_cast<std::uint32_t>(v->get<std::uint64_t>()), *nonce,
                                        *ciphertext};
}

std::expected<team_crypto::SecretEntry, std::string> read_secret_entry(std::string_view json) {
  auto object = parse_object(json, "SecretEntry");
  if (!object) return std::unexpected(object.error());
  team_crypto::SecretEntry entry;
  struct Field {
    const char* name;
    std::string* target;
    bool required;
  };
  for (const Field& field :
       {Field{"keyId", &entry.key_id, true}, Field{"key", &entry.key, false},
        Field{"description", &entry.description, false}, Field{"category", &entry.category, false},
        Field{"createdBy", &entry.created_by, false}, Field{"updatedBy", &entry.updated_by, false},
        Field{"updatedAt", &entry.updated_at, false}}) {
    auto value = string_field(*object, field.name, field.required);
    if (!value) return std::unexpected(value.error());
    *field.target = std::move(*value);
  }
  return entry;
}

std::expected<EncryptedBlobFile, std::string> read_blob_file(std::string_view json) {
  auto object = parse_object(json, "EncryptedBlobFile");
  if (!object) return std::unexpected(object.error());
  auto nonce = string_field(*object, "nonce_b64", true);
  if (!nonce) return std::unexpected(nonce.error());
  auto ciphertext = string_field(*object, "ciphertext_b64", true);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  return EncryptedBlobFile{*nonce, *ciphertext};
}

std::expected<nlohmann::json, std::string> read_json_value(std::string_view json) {
  Json value = Json::parse(json, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  return value;
}

}  // namespace quorval::runtime_env::secret_records
