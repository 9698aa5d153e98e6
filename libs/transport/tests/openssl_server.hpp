#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/test_ca.hpp"

namespace quorval::transport::testing {

// `openssl s_server -www` on a free loopback port, with the CA's server
// certificate and whatever protocol flags a test needs. It answers any GET
// with a status page.
class OpensslServer {
 public:
  static std::optional<OpensslServer> start(const quorval::testing::TestCa& ca,
                                            const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {"openssl", "s_server",
                                     "-accept", "127.0.0.1:0",
                                     "-cert",   ca.server_chain_path().string(),
                                     "-key",    ca.server_key_path().string(),
                                     "-www"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto child = quorval::testing::Child::spawn(argv);
    if (!child.wait_for_output("ACCEPT 127.0.0.1:", std::chrono::seconds(10))) return std::nullopt;
    // The line may still be arriving; wait for its end.
    std::string out;
    for (int i = 0; i < 100; ++i) {
      out = child.out();
      const auto at = out.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        const auto port = std::stoi(out.substr(at + 17));
        return OpensslServer(std::move(child), static_cast<std::uint16_t>(port));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  std::uint16_t port() const { return port_; }
  std::string output() const { return child_.out() + child_.err(); }

 private:
  OpensslServer(quorval::testing::Child child, std::uint16_t port) : child_(std::move(child)), port_(port) {}
  quorval::testing::Child child_;
  std::uint16_t port_;
};

}  // namespace quorval::transport::testing
