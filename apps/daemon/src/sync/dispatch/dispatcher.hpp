#pragma once

// SyncDispatcher: the daemon's single entry point for synchronising a team's
// shared folder with the cloud file service. A cheap handle: copies keep the
// home path and share the rest. Built once by the daemon server from the
// daemon home and its cloud backend; the sync itself comes with the
// knowledge-sync service.

#include <filesystem>
#include <memory>

#include "backend/backend.hpp"

namespace keshd::sync::dispatch {

class SyncDispatcher {
 public:
  SyncDispatcher(std::filesystem::path home, std::shared_ptr<keshd::backend::Backend> backend);

  const std::filesystem::path& home() const { return home_; }
  const std::shared_ptr<keshd::backend::Backend>& backend() const { return backend_; }

 private:
  std::filesystem::path home_;
  std::shared_ptr<keshd::backend::Backend> backend_;
};

}  // namespace keshd::sync::dispatch
