/*
 * Lists, changes and deletes providers, with each method decoding the workspace identifier first
 * and returning the first error it meets. A put reads the same merged entries as the listing,
 * builds the new entry from the stored one and the request, and writes that single entry. Both
 * changes answer RestartRequired once their write succeeded.
 */
#include "workspace/control/local_control_store.hpp"

// Provider operations of the store. Every write goes to the device file,
// also when made through a workspace: a provider known only from the
// workspace's quorval.json is copied there with the change applied, and a
// delete never touches quorval.json.

#include "workspace/control/providers.hpp"
#include "workspace/control/workspace_id.hpp"

namespace keshd::workspace::control {

ControlResult<std::vector<ProviderInfo>> LocalControlStore::get_providers(std::string_view workspace_id) {
  auto workspace = decode_workspace_path(workspace_id);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto entries = merged_provider_entries(layout_, *workspace);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return provider_infos(*entries);
}

ControlResult<ApplyOutcome> LocalControlStore::put_provider_auth(std::string_view workspace_id,
                                                                 std::string_view provider_id,
                                                                 const ProviderAuthRequest& request) {
  auto workspace = decode_workspace_path(workspace_id);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // Taken before the entries are read, so that reading, building and writing form one step. Locked
  // later, two puts for one provider could start from the same old entry and the second would undo
  // the first.
  auto held = lock_writes();
  auto entries = merged_provider_entries(layout_, *workspace);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Stays empty when no merged entry has this id, which tells build_provider_entry() that there is
  // nothing to build on.
  std::optional<ProviderEntry> stored;
  if (const ProviderEntry* entry = entries->find(provider_id)) stored = *entry;
  auto entry = build_provider_entry(stored, request);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto written = put_global_provider(layout_, provider_id, *entry); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return ApplyOutcome::RestartRequired;
}

ControlResult<ApplyOutcome> LocalControlStore::delete_provider_auth(std::string_view workspace_id,
                                                                    std::string_view provider_id) {
  // The path serves only as a check here: a bad identifier fails before the device file is
  // touched, but the removal itself is not limited to this workspace.
  auto workspace = decode_workspace_path(workspace_id);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto held = lock_writes();
  if (auto removed = remove_global_provider(layout_, provider_id); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return ApplyOutcome::RestartRequired;
}

}  // namespace keshd::workspace::control
