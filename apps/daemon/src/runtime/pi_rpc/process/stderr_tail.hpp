#pragma once

// A host's standard error: every line is logged at WARN as the whole message
// under the target "pi_rpc" and kept in the host's 12-line tail (which error
// texts show). Neither may carry a secret the daemon handed to the host: the
// generation's runtime-context token and the values of the extra
// environment (team secrets, API keys, the gateway token) of at least
// kMinMaskedLength bytes are replaced by "***" before the line goes
// anywhere, and then whatever looks like a secret to the daemon's masking
// (telemetry/redact.hpp). Shorter values ("1", "true") are too common to mask.
//
// Lines longer than kMaxStderrLine are dropped unseen.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/fileio/unique_fd.hpp"
#include "runtime/pi_rpc/process/pool_key.hpp"

namespace keshd::runtime::pi_rpc::process {

class PiProcess;

inline constexpr std::size_t kMinMaskedLength = 8;
inline constexpr std::size_t kMaxStderrLine = 64 * 1024;

class SecretMask {
 public:
  SecretMask() = default;
  // The token (when any) and the extra environment's values.
  SecretMask(const SpawnEnv& env, const std::optional<std::string>& token);

  std::string apply(std::string_view line) const;

 private:
  // Longest first, so a secret that holds another is masked whole.
  std::vector<std::string> secrets_;
};

// Reads the host's standard error until it ends, logging each line and
// pushing it into the host's tail while the host is still held by someone.
boost::asio::awaitable<void> tail_host_stderr(quorval::fileio::UniqueFd stderr_fd,
                                              std::weak_ptr<PiProcess> host, SecretMask mask);

}  // namespace keshd::runtime::pi_rpc::process
