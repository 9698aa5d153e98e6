/*
 * Keeps reported model lists in nested maps and converts them between the protocol's ModelInfo and
 * the stored form. load reads the TOML file and cleans it, record changes the maps in memory, and
 * save writes them out whole. record does not save; its result tells the caller whether anything
 * changed that would be worth saving. The lookups trim their keys as record does and return fresh
 * copies, so later changes to the catalog do not affect a list already handed out.
 */
#include "workspace/model_catalog/model_catalog.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/records/toml.hpp"

namespace keshd::workspace::model_catalog {
namespace {

constexpr std::string_view kLogTarget = "keshd::config::model_catalog";

// A real catalog is a few kilobytes; anything far larger is not one, and
// reading it whole would only cost memory.
constexpr std::size_t kMaxCatalogBytes = 16 * 1024 * 1024;

bool blank_id(const StoredModel& model) {
  return text::is_blank(model.id);
}

// Drops blank ids, then the lists and backends they leave empty.
void normalise(DeviceModelCatalog& catalog) {
  // Works from the inside out, since removing models can empty a list and removing lists can empty
  // a backend. A backend whose only list holds one model with the id " " disappears entirely.
  // erase returns the next iterator, so the loops advance only when nothing was erased.
  for (auto backend = catalog.by_backend.begin(); backend != catalog.by_backend.end();) {
    WorkspaceModels& workspaces = backend->second;
    for (auto workspace = workspaces.begin(); workspace != workspaces.end();) {
      std::erase_if(workspace->second, blank_id);
      workspace = workspace->second.empty() ? workspaces.erase(workspace) : std::next(workspace);
    }
    backend = workspaces.empty() ? catalog.by_backend.erase(backend) : std::next(backend);
  }
}

std::vector<kesh::ModelInfo> to_infos(const std::vector<StoredModel>& models) {
  std::vector<kesh::ModelInfo> out;
  out.reserve(models.size());
  for (const StoredModel& model : models)
    out.push_back(model.to_info());
  return out;
}

}  // namespace

// Only these three fields are carried over, so they alone decide in record whether a list has
// changed.
StoredModel StoredModel::from_info(const kesh::ModelInfo& info) {
  return StoredModel{.id = info.id, .display_name = info.display_name, .provider_name = info.provider_name};
}

kesh::ModelInfo StoredModel::to_info() const {
  kesh::ModelInfo info;
  info.id = id;
  info.display_name = display_name;
  info.provider_name = provider_name;
  return info;
}

std::filesystem::path DeviceModelCatalog::default_path(const Layout& layout) {
  return layout.cache_dir() / "model-catalog.toml";
}

DeviceModelCatalog DeviceModelCatalog::load(const std::filesystem::path& path) {
  // The daemon keeps this file itself: a link planted in its place is not
  // followed, and a FIFO or device is refused without blocking.
  auto text = quorval::fileio::read_text(path, {.max_bytes = kMaxCatalogBytes, .follow_symlink = false});
  // No warning here, because a missing file is normal before the first save.
  if (!text) return {};
  auto catalog = quorval::records::from_toml<DeviceModelCatalog>(*text);
  if (!catalog) {
    log::warn(kLogTarget, "model catalog unreadable; starting empty",
              {{"path", text::path_text(path)}, {"error", catalog.error().to_string()}});
    return {};
  }
  // A file may hold blank ids or empty lists even though record never stores them, so the
  // invariants are restored before anyone sees the catalog.
  normalise(*catalog);
  return std::move(*catalog);
}

std::expected<void, KeshError> DeviceModelCatalog::save(const std::filesystem::path& path) const {
  // A bare file name has no parent, so there is no folder to create.
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(KeshError::io(error));
  }
  // The whole text is built before the file is touched, so a serialisation failure leaves the
  // previous file as it was.
  auto document = quorval::records::to_toml(*this);
  if (!document) return std::unexpected(KeshError::config(document.error().to_string()));
  if (auto written = quorval::fileio::replace_file(path, *document); !written) {
    return std::unexpected(KeshError::io(written.error()));
  }
  return {};
}

bool DeviceModelCatalog::record(std::string_view backend, std::string_view workspace,
                                std::span<const kesh::ModelInfo> models) {
  const std::string_view backend_key = text::trim(backend);
  const std::string_view workspace_key = text::trim(workspace);
  if (models.empty() || backend_key.empty() || workspace_key.empty()) return false;

  std::vector<StoredModel> list;
  list.reserve(models.size());
  for (const kesh::ModelInfo& info : models) {
    if (!text::is_blank(info.id)) list.push_back(StoredModel::from_info(info));
  }
  if (list.empty()) return false;

  // operator[] creates a missing backend, so this must stay below the early returns; otherwise a
  // refused call would leave an empty backend behind. For a new backend the find below fails and a
  // list is always inserted.
  WorkspaceModels& workspaces = by_backend[std::string(backend_key)];
  auto stored = workspaces.find(std::string(workspace_key));
  // Equality includes order: the same models in another order count as a change and are stored.
  if (stored != workspaces.end() && stored->second == list) return false;
  workspaces.insert_or_assign(std::string(workspace_key), std::move(list));
  return true;
}

// Uses find rather than operator[], so asking for an unknown key adds nothing.
std::vector<kesh::ModelInfo> DeviceModelCatalog::models_for(std::string_view backend,
                                                            std::string_view workspace) const {
  auto workspaces = by_backend.find(std::string(text::trim(backend)));
  if (workspaces == by_backend.end()) return {};
  auto list = workspaces->second.find(std::string(text::trim(workspace)));
  if (list == workspaces->second.end()) return {};
  return to_infos(list->second);
}

std::vector<kesh::ModelInfo> DeviceModelCatalog::models_for_or_any(std::string_view backend,
                                                                   std::string_view workspace) const {
  auto workspaces = by_backend.find(std::string(text::trim(backend)));
  // The emptiness test protects the fallback below, which dereferences begin().
  if (workspaces == by_backend.end() || workspaces->second.empty()) return {};
  auto list = workspaces->second.find(std::string(text::trim(workspace)));
  // With lists for "/a" and "/b", a request for "/c" gets the list of "/a".
  if (list == workspaces->second.end()) list = workspaces->second.begin();
  return to_infos(list->second);
}

}  // namespace keshd::workspace::model_catalog
