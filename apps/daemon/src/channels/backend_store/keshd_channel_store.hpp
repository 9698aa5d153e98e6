#pragma once

// KeshdChannelStore: the daemon's chat store over the cloud backend. Each
// operation passes its arguments unchanged to one backend call and answers
// that call's value, or a StoreError holding the backend error's display
// text ("backend store error: …").
//
// Only the attachment upload is here so far: the MCP send path uploads the
// files an agent attaches to a running chat turn through it.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "quorval/gateway/channel_store.hpp"

namespace keshd::backend {
class Backend;
}  // namespace keshd::backend

namespace keshd::channels::backend_store {

using quorval::gateway::channel_store::StoreError;

class KeshdChannelStore {
 public:
  explicit KeshdChannelStore(std::shared_ptr<backend::Backend> backend);

  // Stores the bytes under the storage path with their content type; the
  // answer is the text the backend answers for the upload (its download
  // address).
  boost::asio::awaitable<std::expected<std::string, StoreError>> upload_attachment(std::string storage_path,
                                                                                  std::string bytes,
                                                                                  std::string content_type);

 private:
  std::shared_ptr<backend::Backend> backend_;
};

}  // namespace keshd::channels::backend_store
