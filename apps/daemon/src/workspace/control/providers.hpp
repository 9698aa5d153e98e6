#pragma once

// Provider credentials at device level: the "provider" object of
// providers.json in the active team's state directory, the one place a
// credential is written. A workspace's own quorval.json is only read, and
// its entries lose to the device file's on the same id.
//
// providers.json is read and changed only through the configuration store
// (per-path lock, advisory file lock from read to rename, atomic owner-only
// replace), so a change of one entry never loses another entry, whichever
// process makes it. An entry is built from a read made before that lock:
// two changes of the same id at once each write a whole entry, and the
// later one wins.
//
// No API key is ever returned, logged or put in an error text.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/layout.hpp"
#include "workspace/control/apply_outcome.hpp"
#include "workspace/control/provider_records.hpp"
#include "workspace/control/store.hpp"

namespace keshd::workspace::control {

// <team state of the active team>/providers.json
std::filesystem::path providers_file_path(const Layout& layout);

// The device file as a ProvidersFile (a missing file has no entries).
// Parse with the configuration store's text ("io: …", "parse: …") or the
// reader's message.
ControlResult<ProvidersFile> read_providers_file(const Layout& layout);

// The entries of `workspace`/quorval.json with the device file's put over
// them. A quorval.json that does not exist adds nothing; one that cannot be
// read is Io with the system's text, one that does not read as a
// ProvidersFile is Parse with the reader's message.
ControlResult<ProviderMap> merged_provider_entries(const Layout& layout,
                                                   const std::filesystem::path& workspace);

// "options"."apiKey" is a string with a non-white-space character.
bool provider_entry_authenticated(const ProviderEntry& entry);

// The stored entry (or none) with a credentials request applied.
// InvalidInput "api_key must not be empty" when neither the request nor the
// stored entry gives a non-blank key.
ControlResult<ProviderEntry> build_provider_entry(const std::optional<ProviderEntry>& stored,
                                                  const ProviderAuthRequest& request);

// Inserts or replaces the entry under `id` in "provider" (created when
// missing; an existing id keeps its place). Io with the configuration
// store's text, e.g. "parse: providers.json `provider` is not an object".
ControlResult<void> put_global_provider(const Layout& layout, std::string_view id,
                                        const ProviderEntry& entry);

// Removes `id` from "provider", the last entry taking its place; nothing is
// written when there is no such entry. Io with the configuration store's
// text.
ControlResult<void> remove_global_provider(const Layout& layout, std::string_view id);

// The listing of one entry and of a whole map (in map order).
ProviderInfo provider_info(std::string_view id, const ProviderEntry& entry);
std::vector<ProviderInfo> provider_infos(const ProviderMap& entries);

// The device file's providers alone.
ControlResult<std::vector<ProviderInfo>> device_providers(const Layout& layout);

// Builds the entry from the device file's entry of `id` and stores it;
// RestartRequired. Takes no store lock.
ControlResult<ApplyOutcome> put_device_provider_auth(const Layout& layout, std::string_view id,
                                                     const ProviderAuthRequest& request);

}  // namespace keshd::workspace::control
