#include "runtime/pi_rpc/host_line.hpp"

#include <nlohmann/json.hpp>

#include "quorval/types/text.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

bool is_response(const Json& record) {
  if (!record.is_object()) return false;
  const auto type = record.find("type");
  return type != record.end() && type->is_string() && type->get_ref<const std::string&>() == "response";
}

// The description names the place only: the library's own message quotes
// the text it read, and a stray line may hold anything.
HostLine not_json(std::string error) {
  return HostLine{.kind = HostLine::Kind::not_json, .value = {}, .error = std::move(error)};
}

}  // namespace

HostLine read_host_line(std::string_view bytes) {
  if (!quorval::types::text::is_valid_utf8(bytes))
    return HostLine{.kind = HostLine::Kind::not_utf8, .value = {}, .error = {}};
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n'))
    bytes.remove_suffix(1);
  if (bytes.empty()) return HostLine{};
  // The parser ends its input at a NUL byte and would take what comes before
  // it as the whole line; no JSON text holds one unescaped.
  if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos)
    return not_json("parse error at byte " + std::to_string(nul + 1));
  try {
    Json value = Json::parse(bytes);
    const HostLine::Kind kind = is_response(value) ? HostLine::Kind::response : HostLine::Kind::record;
    return HostLine{.kind = kind, .value = std::move(value), .error = {}};
  } catch (const nlohmann::json::parse_error& error) {
    return not_json("parse error at byte " + std::to_string(error.byte));
  } catch (const nlohmann::json::exception& error) {
    // Not a syntax error but still no value: a number beyond any double.
    return not_json("unreadable JSON (error " + std::to_string(error.id) + ")");
  }
}

}  // namespace keshd::runtime::pi_rpc
