#pragma once

// The HTTP start-up's step for the runtime-context socket, once the main
// listener is up: binds `path`; on failure logs the warning
// "runtime-context cloud-token socket could not be bound; agent skills on
// this daemon cannot draw the cloud access token" (path, error) and returns
// none, the daemon going on without the socket. On success starts it, keeps
// it in `handle` (whose shutdown stops it first; a later start replaces and
// so stops it), logs "runtime-context cloud-token socket ready" (path) and
// returns the path for the runtime context service.

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <optional>

#include "http/server/http_handle.hpp"
#include "http/state/http_state.hpp"

namespace keshd::http::runtime_context_unix {

std::optional<std::filesystem::path> start_socket(const boost::asio::any_io_executor& executor,
                                                  const std::filesystem::path& path, state::HttpState state,
                                                  server::HttpHandle& handle);

}  // namespace keshd::http::runtime_context_unix
