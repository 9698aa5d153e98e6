#pragma once

// The device model catalog: for each agent backend and each workspace, the
// model list the agent host last reported there, so the daemon can offer a
// workspace's models without asking the host, also after a restart.
//
// Kept in memory by the runtime manager (which serialises every call with its
// own mutex; the catalog has no lock) and persisted whole as the TOML file
// "model-catalog.toml" in the home's cache folder:
//
//   [[by_backend.pi."/home/ann/project"]]
//   id = "gpt-5"
//   display_name = "GPT-5"
//   provider_name = "openai"
//
// Invariants after load and after every record: no model has a blank id, no
// workspace holds an empty list, no backend holds no workspace. Keys that
// record inserts are trimmed and non-empty; keys read from the file stay as
// written. Both maps keep their keys in ascending byte order, which is the
// order of the file, of a walk over a backend's workspaces and the tie-break
// of models_for_or_any.

#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/layout.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::workspace::model_catalog {

struct StoredModel {
  std::string id;  // as the host reported it, untrimmed
  std::string display_name;
  std::string provider_name;

  static StoredModel from_info(const kesh::ModelInfo& info);
  kesh::ModelInfo to_info() const;

  bool operator==(const StoredModel&) const = default;

  static constexpr auto describe() {
    using R = StoredModel;
    namespace records = quorval::records;
    return records::record("StoredModel", records::field("id", &R::id),
                           records::field("display_name", &R::display_name).or_default(),
                           records::field("provider_name", &R::provider_name).or_default());
  }
};

// Workspace key -> the models last reported there, in the host's order.
using WorkspaceModels = std::map<std::string, std::vector<StoredModel>>;

struct DeviceModelCatalog {
  // Backend name -> its workspaces. Read directly by the runtime manager.
  std::map<std::string, WorkspaceModels> by_backend;

  // <cache dir>/model-catalog.toml
  static std::filesystem::path default_path(const Layout& layout);

  // Never fails. A file that cannot be read (missing, not a regular file, a
  // symbolic link, too large, not UTF-8) gives an empty catalog silently; a
  // file that does not read as a catalog gives an empty catalog and the
  // warning "model catalog unreadable; starting empty", and is left in place
  // for the next save to replace.
  static DeviceModelCatalog load(const std::filesystem::path& path);

  // Creates the parent folders, then replaces the file atomically (0600).
  // Folder and write failures are KeshError::Io, a serialisation failure
  // KeshError::Config with the writer's message. The catalog is unchanged.
  std::expected<void, KeshError> save(const std::filesystem::path& path) const;

  // Stores `models` (those with a non-blank id) under the trimmed keys,
  // replacing the workspace's list. False, with nothing changed, for blank
  // keys, no model with a non-blank id, or a list equal to the stored one.
  bool record(std::string_view backend, std::string_view workspace, std::span<const kesh::ModelInfo> models);

  // The workspace's list under the trimmed keys; empty when there is none.
  std::vector<kesh::ModelInfo> models_for(std::string_view backend, std::string_view workspace) const;

  // As models_for, but for an unknown workspace the list of the backend's
  // smallest workspace key. Never another backend's list.
  std::vector<kesh::ModelInfo> models_for_or_any(std::string_view backend, std::string_view workspace) const;

  bool operator==(const DeviceModelCatalog&) const = default;

  static constexpr auto describe() {
    using R = DeviceModelCatalog;
    namespace records = quorval::records;
    return records::record("DeviceModelCatalog", records::field("by_backend", &R::by_backend).or_default());
  }
};

}  // namespace keshd::workspace::model_catalog
