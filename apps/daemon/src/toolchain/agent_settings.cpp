#include "toolchain/agent_settings.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include "core/text.hpp"
#include "quorval/records/toml_value.hpp"

namespace keshd::toolchain {
namespace {

using quorval::records::TomlTable;
using quorval::records::TomlValue;

const TomlTable* table_in(const TomlTable& parent, std::string_view key) {
  const TomlValue* value = parent.find(key);
  return value == nullptr ? nullptr : value->as_table();
}

}  // namespace

std::optional<std::filesystem::path> pi_agent_path_setting(const Layout& layout, std::string_view key) {
  std::ifstream in(layout.daemon_toml(), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto document = quorval::records::parse_toml(text);
  if (!document) return std::nullopt;
  const TomlTable* agents = table_in(*document, "agents");
  const TomlTable* pi = agents == nullptr ? nullptr : table_in(*agents, "pi");
  const TomlValue* value = pi == nullptr ? nullptr : pi->find(key);
  const std::string* setting = value == nullptr ? nullptr : value->as_string();
  if (setting == nullptr) return std::nullopt;
  const std::string_view trimmed = text::trim(*setting);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::string(trimmed));
}

}  // namespace keshd::toolchain
