/*
 * Follows a host's standard error line by line, masks it, then logs it and adds it to the host's
 * tail. Masking comes before both uses, so they get the same text.
 */
#include "runtime/pi_rpc/process/stderr_tail.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "runtime/pi_rpc/line_reader.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "telemetry/redact.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

constexpr std::string_view kStderrTarget = "pi_rpc";
constexpr std::string_view kMasked = "***";

void add_secret(std::vector<std::string>& secrets, std::string_view value) {
  // A value of 7 bytes is skipped and one of 8 is kept. This also keeps empty values out, which
  // would match at every position in apply.
  if (value.size() < kMinMaskedLength) return;
  if (std::find(secrets.begin(), secrets.end(), value) != secrets.end()) return;
  secrets.emplace_back(value);
}

}  // namespace

SecretMask::SecretMask(const SpawnEnv& env, const std::optional<std::string>& token) {
  if (token) add_secret(secrets_, *token);
  for (const auto& [name, value] : env.extra)
    add_secret(secrets_, value);
  // With "abcdefgh" and "abcdefghij" both secret, masking the shorter first would leave "***ij"
  // and show the end of the longer.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string SecretMask::apply(std::string_view line) const {
  std::string out(line);
  for (const std::string& secret : secrets_) {
    std::size_t at = 0;
    while ((at = out.find(secret, at)) != std::string::npos) {
      out.replace(at, secret.size(), kMasked);
      // The search goes on behind the mask, so inserted text is not searched again.
      at += kMasked.size();
    }
  }
  return out;
}

boost::asio::awaitable<void> tail_host_stderr(quorval::fileio::UniqueFd stderr_fd,
                                              std::weak_ptr<PiProcess> host, SecretMask mask) {
  LineReader reader(co_await boost::asio::this_coro::executor, std::move(stderr_fd), kMaxStderrLine);
  while (true) {
    LineRead read = co_await reader.next();
    if (read.kind == LineRead::Kind::end || read.kind == LineRead::Kind::error) co_return;
    // Other kinds carry no line to log, but reading goes on.
    if (read.kind != LineRead::Kind::line) continue;
    // The values the host was given, then the secret shapes the daemon masks
    // everywhere (keys and tokens the host learnt some other way).
    std::string line = telemetry::mask_secrets(mask.apply(read.text));
    log::warn(kStderrTarget, line);
    // The host is held only for this push; once it is gone, lines are still logged.
    if (auto held = host.lock()) held->push_stderr_line(std::move(line));
  }
}

}  // namespace keshd::runtime::pi_rpc::process
