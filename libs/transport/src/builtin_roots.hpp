#pragma once

#include <span>

namespace quorval::transport::tls {

// The compiled-in root certificates, one PEM text each.
std::span<const char* const> builtin_root_pems();

}  // namespace quorval::transport::tls
