#include "channels/backend_store/keshd_channel_store.hpp"

#include <utility>

#include "backend/backend.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutine below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::channels::backend_store {

KeshdChannelStore::KeshdChannelStore(std::shared_ptr<backend::Backend> backend) : backend_(std::move(backend)) {}

boost::asio::awaitable<std::expected<std::string, StoreError>> KeshdChannelStore::upload_attachment(
    std::string storage_path, std::string bytes, std::string content_type) {
  // Keep the backend alive for the whole call, whatever happens to the store.
  const std::shared_ptr<backend::Backend> backend = backend_;
  auto uploaded = co_await backend->upload_attachment_bytes(storage_path, std::move(bytes), content_type);
  if (!uploaded) co_return std::unexpected(StoreError{.detail = uploaded.error().message()});
  co_return std::move(*uploaded);
}

}  // namespace keshd::channels::backend_store

#pragma GCC diagnostic pop
