/*
 * Keeps session bindings and permission modes in memory and carries them to and from a TOML file.
 * load picks one of two layouts by a marker in the text: older entries go through convert_legacy,
 * current ones through deduplicate, and both routes yield bindings with unique composite keys,
 * which upsert preserves. Lookups, upserts and removals scan that list and touch memory only, so a
 * change reaches the disk when the owner calls save, which writes the whole store.
 */
#include "config/session_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "config/atomic_file.hpp"
#include "config/file_io.hpp"
#include "config/home_tree.hpp"
#include "core/error.hpp"
#include "core/private_dir.hpp"
#include "core/text.hpp"
#include "quorval/records/toml.hpp"

namespace keshd::config::session_store {
namespace {

namespace records = quorval::records;

// Matched as plain text before any parsing, because SessionStore accepts the key sessions as an
// alias of bindings and so would not tell the layouts apart.
constexpr std::string_view kLegacyMarker = "[[sessions]]";

// One entry of the older layout; only `created_at` orders entries.
struct LegacyStoredSession {
  std::string runtime_id;
  std::string acp_session_id;
  std::string session_id;
  std::int32_t agent_type = 0;
  std::string workspace_id;
  std::int32_t status = 0;
  std::int64_t created_at = 0;

  // Each field may be missing from the file, so an incomplete entry still parses; convert_legacy
  // decides afterwards which entries are usable.
  static constexpr auto describe() {
    using R = LegacyStoredSession;
    return records::record(
        "LegacyStoredSession", records::field("runtime_id", &R::runtime_id).or_default(),
        records::field("acp_session_id", &R::acp_session_id).or_default(),
        records::field("session_id", &R::session_id).alias("collab_session_id").or_default(),
        records::field("agent_type", &R::agent_type).or_default(),
        records::field("workspace_id", &R::workspace_id).or_default(),
        records::field("status", &R::status).or_default(),
        records::field("created_at", &R::created_at).or_default());
  }
};

struct LegacySessionStore {
  std::vector<LegacyStoredSession> sessions;

  static constexpr auto describe() {
    return records::record("LegacySessionStore",
                           records::field("sessions", &LegacySessionStore::sessions).or_default());
  }
};

std::string path_text(const std::filesystem::path& path) {
  return path.string();
}

KeshError parse_error(const std::filesystem::path& path, const records::Error& error) {
  return KeshError::config("parse " + path_text(path) + ": " + error.to_string());
}

// One binding per composite key; a later binding replaces an earlier one in
// the earlier one's place.
std::vector<SessionBinding> deduplicate(std::vector<SessionBinding> bindings) {
  std::vector<SessionBinding> out;
  // Holds positions in out rather than pointers, since push_back may reallocate the vector.
  std::map<CompositeKey, std::size_t> index;
  for (SessionBinding& binding : bindings) {
    // The key holds copies, so moving the binding below leaves the map intact. For keys A, B, A
    // the third entry finds A at position 0 and overwrites it, giving the later A followed by B.
    auto [it, inserted] = index.try_emplace(binding.composite_key(), out.size());
    if (inserted) {
      out.push_back(std::move(binding));
    } else {
      out[it->second] = std::move(binding);
    }
  }
  return out;
}

// The newest entry with an agent session id of each (session, workspace,
// agent type) group becomes a binding; entries without a session or a
// workspace are dropped.
std::vector<SessionBinding> convert_legacy(const std::vector<LegacyStoredSession>& sessions) {
  // The map iterates in key order, so the order in which groups first appear in the file is kept
  // separately and becomes the order of the bindings.
  std::vector<CompositeKey> group_order;
  std::map<CompositeKey, std::vector<const LegacyStoredSession*>> groups;
  for (const LegacyStoredSession& entry : sessions) {
    // An entry without a session id is grouped under its runtime id instead.
    const std::string& cloud = entry.session_id.empty() ? entry.runtime_id : entry.session_id;
    if (cloud.empty() || entry.workspace_id.empty()) continue;
    CompositeKey key{cloud, entry.workspace_id, entry.agent_type};
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) group_order.push_back(key);
    it->second.push_back(&entry);
  }

  std::vector<SessionBinding> bindings;
  for (const CompositeKey& key : group_order) {
    auto& entries = groups[key];
    // The stable sort leaves entries with equal created_at in file order, so the earlier of them
    // wins.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return a->created_at > b->created_at; });
    // The newest entry may lack an agent session id, so the search goes on to older ones: with
    // created_at 9 and no id, then 5 with id x, the binding gets x.
    auto chosen = std::find_if(entries.begin(), entries.end(),
                               [](const auto* entry) { return !entry->acp_session_id.empty(); });
    if (chosen == entries.end()) continue;
    bindings.push_back(SessionBinding::make(std::get<0>(key), std::get<1>(key), std::get<2>(key),
                                            (*chosen)->acp_session_id));
  }
  return bindings;
}

}  // namespace

SessionBinding SessionBinding::make(std::string cloud_session_id, std::string workspace_id,
                                    std::int32_t agent_type, std::string acp_session_id) {
  return SessionBinding{std::move(cloud_session_id), std::move(workspace_id), agent_type,
                        std::move(acp_session_id)};
}

CompositeKey SessionBinding::composite_key() const {
  return {cloud_session_id, workspace_id, agent_type};
}

std::filesystem::path SessionStore::default_path(const Layout& layout) {
  return home_tree::active_state_dir(layout) / "runtimes.toml";
}

std::expected<SessionStore, KeshError> SessionStore::load(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return SessionStore{};

  auto content = file_io::read(path);
  if (!content)
    return std::unexpected(
        KeshError::config("read " + path_text(path) + ": " + os_error_text(content.error())));
  // The lossy conversion changes invalid UTF-8, so a difference means bad input; it is refused
  // here rather than loaded with altered ids.
  if (text::lossy_utf8(*content) != *content) {
    return std::unexpected(
        KeshError::config("read " + path_text(path) + ": the file is not valid UTF-8 text"));
  }

  SessionStore store;
  if (content->find(kLegacyMarker) != std::string::npos) {
    auto legacy = records::from_toml<LegacySessionStore>(*content);
    if (!legacy) return std::unexpected(parse_error(path, legacy.error()));
    // No deduplicate step is needed: each composite key forms one group, which yields at most one
    // binding.
    store.bindings_ = convert_legacy(legacy->sessions);
    return store;
  }

  auto parsed = records::from_toml<SessionStore>(*content);
  if (!parsed) return std::unexpected(parse_error(path, parsed.error()));
  store = std::move(*parsed);
  // The file may repeat a key, and lookup stops at the first match, so without this step an older
  // binding would hide a later one.
  store.bindings_ = deduplicate(std::move(store.bindings_));
  return store;
}

std::expected<void, KeshError> SessionStore::save(const std::filesystem::path& path) const {
  if (path.has_parent_path()) {
    if (const std::error_code error = private_dir::create(path.parent_path()))
      return std::unexpected(KeshError::io(error));
  }
  // Serialised in full before the file is touched, so a failure here leaves the old file as it
  // was.
  auto text = records::to_toml(*this);
  if (!text) return std::unexpected(KeshError::config(text.error().to_string()));
  if (auto written = atomic_file::write(path, *text, atomic_file::Mode::KeepExisting); !written) {
    return std::unexpected(KeshError::io(written.error()));
  }
  return {};
}

// Returns a pointer into bindings_. A later upsert or removal may move or overwrite elements, so
// copy whatever must outlast the next change.
const SessionBinding* SessionStore::lookup(std::string_view cloud_session_id, std::string_view workspace_id,
                                           std::int32_t agent_type) const {
  for (const SessionBinding& binding : bindings_) {
    if (binding.cloud_session_id == cloud_session_id && binding.workspace_id == workspace_id &&
        binding.agent_type == agent_type) {
      return &binding;
    }
  }
  return nullptr;
}

void SessionStore::upsert(SessionBinding binding) {
  const CompositeKey key = binding.composite_key();
  for (SessionBinding& existing : bindings_) {
    if (existing.composite_key() == key) {
      existing = std::move(binding);
      return;
    }
  }
  bindings_.push_back(std::move(binding));
}

bool SessionStore::remove(std::string_view cloud_session_id, std::string_view workspace_id,
                          std::int32_t agent_type) {
  return std::erase_if(bindings_, [&](const SessionBinding& binding) {
           return binding.cloud_session_id == cloud_session_id && binding.workspace_id == workspace_id &&
                  binding.agent_type == agent_type;
         }) > 0;
}

// Matches on the session alone, across workspaces and agent types; entries in permission_modes_
// are not touched.
std::size_t SessionStore::remove_session(std::string_view cloud_session_id) {
  return std::erase_if(
      bindings_, [&](const SessionBinding& binding) { return binding.cloud_session_id == cloud_session_id; });
}

// An empty value, which a loaded file may contain, reads as no mode. Other values are returned as
// stored, since trimming happens in set_permission_mode.
std::optional<std::string> SessionStore::permission_mode(std::string_view session_key) const {
  auto it = permission_modes_.find(std::string(session_key));
  if (it == permission_modes_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void SessionStore::set_permission_mode(std::string_view session_key, std::string_view mode) {
  if (session_key.empty()) return;
  const std::string_view word = text::trim(mode);
  if (word.empty()) {
    permission_modes_.erase(std::string(session_key));
    return;
  }
  permission_modes_.insert_or_assign(std::string(session_key), std::string(word));
}

// Trims on reading as well as on setting, because a value loaded from the file has not passed
// through set_default_permission_mode.
std::optional<std::string> SessionStore::default_permission_mode() const {
  if (!default_permission_mode_) return std::nullopt;
  const std::string_view word = text::trim(*default_permission_mode_);
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

// Unlike set_permission_mode, a blank word does not clear the value, so this setter can change the
// default but not unset it.
void SessionStore::set_default_permission_mode(std::string_view mode) {
  const std::string_view word = text::trim(mode);
  if (word.empty()) return;
  default_permission_mode_ = std::string(word);
}

}  // namespace keshd::config::session_store
