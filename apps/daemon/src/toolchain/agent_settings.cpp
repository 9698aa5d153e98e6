/*
 * Looks up one developer override in daemon.toml, going down from the document through the two
 * tables to the key.
 */
#include "toolchain/agent_settings.hpp"

#include <string>

#include "core/text.hpp"
#include "quorval/fileio/read.hpp"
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
  auto text = quorval::fileio::read_file(layout.daemon_toml());
  if (!text) return std::nullopt;
  auto document = quorval::records::parse_toml(*text);
  if (!document) return std::nullopt;
  const TomlTable* agents = table_in(*document, "agents");
  // Each step passes a null on, so the single check of setting below covers a missing table, a
  // missing key and a value that is not text.
  const TomlTable* pi = agents == nullptr ? nullptr : table_in(*agents, "pi");
  const TomlValue* value = pi == nullptr ? nullptr : pi->find(key);
  const std::string* setting = value == nullptr ? nullptr : value->as_string();
  if (setting == nullptr) return std::nullopt;
  const std::string_view trimmed = text::trim(*setting);
  if (trimmed.empty()) return std::nullopt;
  // The path is built from a copy, because trimmed only views text owned by the local document.
  return std::filesystem::path(std::string(trimmed));
}

}  // namespace keshd::toolchain
