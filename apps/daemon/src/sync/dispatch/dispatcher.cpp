#include "sync/dispatch/dispatcher.hpp"

namespace keshd::sync::dispatch {

SyncDispatcher::SyncDispatcher(std::filesystem::path home, std::shared_ptr<keshd::backend::Backend> backend)
    : home_(std::move(home)), backend_(std::move(backend)) {}

}  // namespace keshd::sync::dispatch
