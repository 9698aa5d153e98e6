#pragma once

// Sending a cloud request with one resend over DNS-over-HTTPS: when the send
// fails the way a certificate failure reads (local DNS pointing the cloud's
// name elsewhere), the host is looked up through a public resolver and the
// request, built anew, goes once to the address found. The certificate is
// still checked against the host name, so only the real server can answer.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <string>

#include "quorval/transport/doh.hpp"
#include "quorval/transport/http_client.hpp"

namespace keshd::backend::cloud_api {

// Makes the request for one send (each call may give a new x-request-id).
using RequestBuilder = std::function<quorval::transport::HttpRequest()>;

// The answer of the first send, whatever its status; after a transport
// failure, the outcome of the resend when the fallback found an address
// (logged at WARN "cloud_api DoH HTTP fallback" with its hint), else the
// first failure. No time limit of its own.
boost::asio::awaitable<std::expected<quorval::transport::HttpResponse, quorval::transport::HttpError>>
send_with_doh_fallback(quorval::transport::HttpClient client, std::string url, RequestBuilder build,
                       quorval::transport::doh::DohSettings doh);

}  // namespace keshd::backend::cloud_api
