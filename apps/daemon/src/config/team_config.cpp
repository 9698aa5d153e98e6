/*
 * Splits a team's settings between team.toml and the sealed secret map, and joins them again for
 * typed reads. save_value strips the secrets under channels into a map, validates what remains,
 * merges in stored secrets that still have a place, then writes the map before the file and puts
 * the map back if the file write fails. load_typed goes the other way, resolving each stored path
 * against the parsed document, so strip_secrets, split_path and walk_parent must agree on the path
 * format. The readers and writers do not call lock() themselves; a caller that reads, changes and
 * saves holds it throughout.
 */
#include "config/team_config.hpp"
#include "quorval/types/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "config/edit/keys.hpp"
#include "config/file_io.hpp"
#include "config/home_tree.hpp"
#include "config/reader_error.hpp"
#include "config/secret_store.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "core/text.hpp"
#include "quorval/fileio/edit_lock.hpp"
#include "quorval/records/toml.hpp"
#include "quorval/runtime_env/atomic_write.hpp"

namespace keshd::config::team_config {
namespace {

namespace fs = std::filesystem;
namespace records = quorval::records;
using records::TomlArray;
using records::TomlTable;

constexpr std::string_view kLogTarget = "keshd::config::team_config";
constexpr std::string_view kSeaTalkSecret = "channels.seatalk.app_secret";

std::unexpected<TeamConfigError> fail(std::string message) {
  return std::unexpected(TeamConfigError{std::move(message)});
}

keshd::config::secret_store::SecretStore secret_store(const Layout& layout) {
  return keshd::config::secret_store::SecretStore(layout);
}

// Null covers three cases alike: node is not a table, the key is missing, or its value is not a
// string.
const std::string* string_member(const TomlValue& node, std::string_view key) {
  const TomlTable* table = node.as_table();
  if (table == nullptr) return nullptr;
  const TomlValue* member = table->find(key);
  return member == nullptr ? nullptr : member->as_string();
}

// A bot's identity: its non-empty bot_id, else its non-empty app_id.
std::optional<std::string> element_identity(const TomlValue& element) {
  // The order matters: strip_secrets and descend_index both rely on this identity, so another
  // preference would change the paths under which secrets are already stored.
  for (const std::string_view key : {"bot_id", "app_id"}) {
    const std::string* id = string_member(element, key);
    if (id != nullptr && !id->empty()) return *id;
  }
  return std::nullopt;
}

// "+7", "007": decimal digits with an optional leading plus.
std::optional<std::size_t> parse_index(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Covers overflow and trailing characters: for 7x the parse stops at x, before the end of the
  // text.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The child that one segment names in `node`, or null.
TomlValue* descend_index(TomlValue& node, const std::string& segment) {
  TomlTable* table = node.as_table();
  if (table == nullptr) return nullptr;
  const std::size_t open = segment.find('[');
  if (open == std::string::npos) return table->find(segment);

  // Needs a closing bracket at the very end and at least one character inside: bots[] has open 4
  // and size 6, and 6 < 7 gives null.
  if (segment.back() != ']' || segment.size() < open + 3) return nullptr;
  TomlValue* named = table->find(std::string_view(segment).substr(0, open));
  TomlArray* array = named == nullptr ? nullptr : named->as_array();
  if (array == nullptr) return nullptr;
  const std::string_view inside = std::string_view(segment).substr(open + 1, segment.size() - open - 2);

  // A leading # selects by position, counted from 0; other text is compared with each element's
  // identity, and the first match wins.
  if (inside.front() == '#') {
    const auto index = parse_index(inside.substr(1));
    if (!index || *index >= array->size()) return nullptr;
    return &(*array)[*index];
  }
  for (TomlValue& element : *array) {
    if (element_identity(element) == inside) return &element;
  }
  return nullptr;
}

// Walks every segment but the last; null when the path does not resolve.
TomlValue* walk_parent(TomlValue& root, const std::vector<std::string>& segments) {
  TomlValue* node = &root;
  // Writing i + 1 < size() avoids subtracting from an unsigned size; an empty or one-segment path
  // gives the root itself.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    node = descend_index(*node, segments[i]);
    if (node == nullptr) return nullptr;
  }
  return node;
}

std::string quoted(const std::string& text) {
  return quorval::types::text::debug_quoted(text);
}

// Every bot of a channel needs its own id, free of brackets, so its secret
// path stays unambiguous.
std::expected<void, TeamConfigError> check_bot_ids(const TomlValue& value) {
  const TomlTable* root = value.as_table();
  const TomlValue* channels = root == nullptr ? nullptr : root->find("channels");
  const TomlTable* table = channels == nullptr ? nullptr : channels->as_table();
  if (table == nullptr) return {};
  for (const auto& [channel, settings] : table->entries()) {
    const TomlTable* channel_table = settings.as_table();
    const TomlValue* bots = channel_table == nullptr ? nullptr : channel_table->find("bots");
    const TomlArray* array = bots == nullptr ? nullptr : bots->as_array();
    if (array == nullptr) continue;
    std::set<std::string> seen;
    for (const TomlValue& bot : *array) {
      const auto id = element_identity(bot);
      if (!id) continue;
      // split_path tracks bracket depth, so an id such as a].b would end its segment early:
      // bots[a].b] would split into bots[a] and b].
      if (id->find_first_of("[]") != std::string::npos) {
        return fail("channels." + channel + ": bot id " + quoted(*id) + " must not contain brackets");
      }
      // Two bots with one identity would share a secret path, and the second secret would
      // overwrite the first in the map. Identities are compared, so one bot's bot_id may not equal
      // another's fallback app_id either.
      if (!seen.insert(*id).second) {
        return fail("channels." + channel + ": duplicate bot id " + quoted(*id) +
                    " — each bot needs its own id");
      }
    }
  }
  return {};
}

const TomlValue* find_path(const TomlValue& root, std::initializer_list<std::string_view> keys) {
  const TomlValue* node = &root;
  for (const std::string_view key : keys) {
    const TomlTable* table = node->as_table();
    node = table == nullptr ? nullptr : table->find(key);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// A SeaTalk secret stored for the channel as a whole moves onto the bot that
// carries the channel's former app id, or onto the only bot.
void move_seatalk_secret(const TomlValue& value, const TomlValue& previous, SecretMap& stripped) {
  auto secret = stripped.find(std::string(kSeaTalkSecret));
  if (secret == stripped.end()) return;
  const TomlValue* bots_value = find_path(value, {"channels", "seatalk", "bots"});
  const TomlArray* bots = bots_value == nullptr ? nullptr : bots_value->as_array();
  if (bots == nullptr || bots->empty()) return;

  std::optional<std::string> chosen;
  // The former app id is looked up in the file as it was before this save. With former id A and
  // bots A and B, the secret goes to A.
  const TomlValue* former = find_path(previous, {"channels", "seatalk", "app_id"});
  const std::string* former_id = former == nullptr ? nullptr : former->as_string();
  if (former_id != nullptr && !former_id->empty()) {
    for (const TomlValue& bot : *bots) {
      const std::string* app_id = string_member(bot, "app_id");
      if (app_id != nullptr && *app_id == *former_id) {
        chosen = *app_id;
        break;
      }
    }
  }
  // Without a match, a single bot is the only candidate; with several, the owner is unknown and
  // the secret stays under its channel path.
  if (!chosen && bots->size() == 1) {
    const std::string* app_id = string_member(bots->front(), "app_id");
    if (app_id != nullptr && !app_id->empty()) chosen = *app_id;
  }
  if (!chosen) return;

  // Copied first, because erase invalidates the iterator and the string it refers to.
  const std::string value_text = secret->second;
  stripped.erase(secret);
  // try_emplace keeps a secret already recorded under that bot's path; the channel's own one is
  // then dropped.
  stripped.try_emplace("channels.seatalk.bots[" + *chosen + "].app_secret", value_text);
}

}  // namespace

fs::path path_for(const Layout& layout, std::string_view team) {
  return layout.team_state_dir(team) / "team.toml";
}

fs::path active_path(const Layout& layout) {
  return path_for(layout, home_tree::active_team(layout));
}

// The caller owns the returned lock and keeps it for the whole read, change and write, which
// covers both team.toml and the secrets file.
std::expected<quorval::fileio::FileLock, TeamConfigError> lock(const Layout& layout, std::string_view team) {
  const fs::path path = path_for(layout, team);
  if (const std::error_code error = private_dir::create(path.parent_path()))
    return fail("lock team.toml: " + os_error_text(error));
  auto held = quorval::fileio::edit_lock::acquire(path, {secret_store(layout).secrets_path(team)});
  if (!held) return fail("lock team.toml: " + os_error_text(held.error()));
  return std::move(*held);
}

// The dot in the prefix tests keeps out keys that merely begin alike, such as channels_extra.
bool is_team_key(std::string_view key) {
  return key == "channels" || key == "team_share" || key.starts_with("channels.") ||
         key.starts_with("team_share.");
}

// Brackets stay in the segment: channels.x.bots[a.b].k gives channels, x, bots[a.b] and k, because
// the dot at depth 1 does not separate. An empty segment in the middle is kept, so a..b gives
// three parts.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  int depth = 0;
  for (const char c : path) {
    if (c == '[') {
      ++depth;
    } else if (c == ']' && depth > 0) {
      --depth;
    } else if (c == '.' && depth == 0) {
      segments.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
  }
  if (!current.empty()) segments.push_back(std::move(current));
  return segments;
}

// Builds the path while descending. With prefix channels.x and an array bots whose first element
// has bot_id b1, a secret key k there is recorded as channels.x.bots[b1].k; without an identity
// the label is #0.
void strip_secrets(const std::string& prefix, TomlValue& node, SecretMap& map) {
  if (TomlArray* array = node.as_array()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      TomlValue& element = (*array)[i];
      const std::string label = element_identity(element).value_or("#" + std::to_string(i));
      strip_secrets(prefix + "[" + label + "]", element, map);
    }
    return;
  }
  TomlTable* table = node.as_table();
  if (table == nullptr) return;
  // Keys are collected here and erased after the loop, because erasing during it would disturb the
  // walk over entries().
  std::vector<std::string> removed;
  for (auto& [key, child] : table->entries()) {
    const std::string child_path = prefix + "." + key;
    if (!edit::is_secret_key(key)) {
      strip_secrets(child_path, child, map);
      continue;
    }
    const std::string* secret = child.as_string();
    if (secret == nullptr) continue;  // not a text: left where it is
    // An empty secret leaves the tree but is not recorded, which lets save_value keep the stored
    // value when a field comes in blank.
    if (!secret->empty()) map.insert_or_assign(child_path, *secret);
    removed.push_back(key);
  }
  for (const std::string& key : removed)
    table->erase(key);
}

std::expected<TomlValue, TeamConfigError> load_value(const Layout& layout, std::string_view team) {
  const fs::path path = path_for(layout, team);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return TomlValue();
  auto content = file_io::read(path);
  if (!content) return fail(os_error_text(content.error()));
  auto document = records::parse_toml(*content);
  if (!document) return fail(document.error().to_string());
  return TomlValue(std::move(*document));
}

std::expected<TeamFileConfig, TeamConfigError> load_typed(const Layout& layout, std::string_view team) {
  auto value = load_value(layout, team);
  if (!value) return std::unexpected(value.error());
  auto secrets = load_secret_map(layout, team);
  if (!secrets) return std::unexpected(secrets.error());

  for (const auto& [path, secret] : *secrets) {
    const auto segments = split_path(path);
    if (segments.empty()) continue;
    TomlValue* parent = walk_parent(*value, segments);
    TomlTable* table = parent == nullptr ? nullptr : parent->as_table();
    if (table == nullptr) continue;  // its parent is gone: skipped, never created
    table->insert_or_assign(segments.back(), TomlValue(secret));
  }

  // Converted only after the secrets are in place, so the typed channel records include them.
  auto typed = records::from_toml_value<TeamFileConfig>(*value);
  if (!typed) return fail("parse team.toml: " + reader_error_text(typed.error()));
  return std::move(*typed);
}

std::expected<void, TeamConfigError> save_value(const Layout& layout, std::string_view team,
                                                TomlValue value) {
  SecretMap stripped;
  if (TomlTable* root = value.as_table()) {
    if (TomlValue* channels = root->find("channels")) strip_secrets("channels", *channels, stripped);
  }

  // The typed result serves as a check and is dropped; the untyped value is what gets written.
  // This and the id check come before the first write, so a rejected value leaves both map and
  // file untouched.
  if (auto valid = records::from_toml_value<TeamFileConfig>(value); !valid) {
    return fail("validate team.toml: " + reader_error_text(valid.error()));
  }
  if (auto ids = check_bot_ids(value); !ids) return std::unexpected(ids.error());

  // Read before team.toml is replaced, because move_seatalk_secret needs the former app_id from
  // it.
  const TomlValue previous = load_value(layout, team).value_or(TomlValue());
  auto stored = load_secret_map(layout, team);
  if (!stored) return std::unexpected(stored.error());
  const SecretMap before = *stored;
  // A stored secret stays while the table that holds it is still there.
  for (const auto& [path, secret] : *stored) {
    // A value given in this save wins over the stored one.
    if (stripped.contains(path)) continue;
    // The path is resolved against the new value, so removing a channel drops its secrets from the
    // map, while leaving a secret blank or out keeps it.
    if (walk_parent(value, split_path(path)) != nullptr) stripped.emplace(path, secret);
  }
  // Has to follow the loop above, which carries an already stored channel secret into stripped.
  move_seatalk_secret(value, previous, stripped);

  // The secret map goes first: if storing it fails, team.toml has not been touched yet.
  if (auto saved = store_secret_map(layout, team, stripped); !saved) return std::unexpected(saved.error());

  const fs::path path = path_for(layout, team);
  if (const std::error_code error = private_dir::create(path.parent_path()))
    return fail(os_error_text(error));

  TomlTable* document = value.as_table();
  document->sort_keys();
  if (auto written = quorval::runtime_env::atomic_write::atomic_write(path, records::write_toml(*document));
      !written) {
    // The edit is done wholly or not at all: the secret map goes back to
    // what it held when team.toml stays as it was.
    if (auto restored = store_secret_map(layout, team, before); !restored)
      log::warn(kLogTarget, "team secret map not restored after a failed team.toml write",
                {{"error", restored.error().message}});
    return fail(os_error_text(written.error()));
  }
  ::chmod(path.c_str(), 0600);
  return {};
}

std::expected<void, TeamConfigError> persist_from(const Layout& layout, const DaemonConfig& config) {
  const std::string team = home_tree::active_team(layout);
  std::optional<std::string> local_agent;
  // local_agent is not taken from the configuration, and save_value replaces the whole document,
  // so the value is carried over from the current file.
  if (auto current = load_typed(layout, team)) local_agent = current->local_agent;

  const TeamFileConfig file{local_agent, config.team_share, config.channels};
  auto value = records::to_toml_value(file);
  if (!value) return fail(value.error().to_string());
  return save_value(layout, team, std::move(*value));
}

std::expected<void, TeamConfigError> hydrate(const Layout& layout, DaemonConfig& config) {
  auto file = load_typed(layout, home_tree::active_team(layout));
  if (!file) return std::unexpected(file.error());
  // Reached only after a successful load, so on failure config keeps its former values.
  config.channels = std::move(file->channels);
  config.team_share = file->team_share;
  if (file->local_agent) {
    const std::string_view agent = text::trim(*file->local_agent);
    // An unset, blank or pi agent passes silently; another name is logged, and hydrate still
    // succeeds.
    if (!agent.empty() && agent != "pi") {
      log::warn(kLogTarget,
                "team.toml names a runtime this daemon no longer runs; pi is the only local agent (#1247)",
                {{"local_agent", std::string(agent)}});
    }
  }
  return {};
}

std::expected<SecretMap, TeamConfigError> load_secret_map(const Layout& layout, std::string_view team) {
  auto secrets = secret_store(layout).load(team);
  if (!secrets) return fail("read channel secrets: " + secrets.error().message);
  return std::move(secrets->channel_secrets);
}

// Loads the full secret record and replaces only channel_secrets, so whatever else the record
// holds is saved back with it.
std::expected<void, TeamConfigError> store_secret_map(const Layout& layout, std::string_view team,
                                                      const SecretMap& map) {
  const auto store = secret_store(layout);
  auto secrets = store.load(team);
  if (!secrets) return fail("read secrets before update: " + secrets.error().message);
  if (secrets->channel_secrets == map) return {};
  secrets->channel_secrets = map;
  if (auto saved = store.save(team, *secrets); !saved)
    return fail("store channel secrets: " + saved.error().message);
  return {};
}

std::expected<std::vector<std::string>, TeamConfigError> stored_secret_keys(const Layout& layout,
                                                                            std::string_view team) {
  auto map = load_secret_map(layout, team);
  if (!map) return std::unexpected(map.error());
  std::vector<std::string> keys;
  for (const auto& [path, secret] : *map)
    keys.push_back(path);
  return keys;
}

// Takes the exact stored path and changes the secret map alone. Saving a blank field does not
// delete a secret, since save_value keeps a stored one while its table exists.
std::expected<void, TeamConfigError> forget_secret(const Layout& layout, std::string_view team,
                                                   std::string_view path) {
  auto map = load_secret_map(layout, team);
  if (!map) return std::unexpected(map.error());
  if (map->erase(std::string(path)) == 0) return fail("missing key: " + std::string(path));
  return store_secret_map(layout, team, *map);
}

}  // namespace keshd::config::team_config
