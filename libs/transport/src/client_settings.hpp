#pragma once

// What every request of one HttpClient (and its copies) shares; internal to
// the transport library.

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <string>

#include "quorval/transport/http_client.hpp"
#include "quorval/transport/tls.hpp"

namespace quorval::transport {

struct HttpClient::Settings {
  HttpClientOptions options;
  tls::TlsConfig tls;
  std::map<std::string, boost::asio::ip::tcp::endpoint> pinned;  // by lower-case host
};

}  // namespace quorval::transport
