#pragma once

// How the update transport reads an HTTP answer.

#include <optional>

#include "quorval/transport/http_client.hpp"
#include "update/error.hpp"

namespace keshd::update {

// "the server answered <code> <reason>" for a status of 400 or above.
std::optional<UpdateError> status_error(const quorval::transport::HttpResponse& response);

}  // namespace keshd::update
