#pragma once

// A release channel on a loopback server: latest.json under /keshd/ and the
// builds it names, each with its real size and SHA-256.

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/files.hpp"
#include "quorval/testing/fake_http_server.hpp"
#include "update/manifest.hpp"

namespace keshd::update_tests {

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

// A build that answers --version as a keshd of `version` would.
inline std::string fake_build(const std::string& version) {
  return "#!/bin/sh\necho \"keshd " + version + "\"\n";
}

using test_files::read_file;
using test_files::write_file;

class ReleaseChannel {
 public:
  ReleaseChannel() {
    auto started = quorval::testing::FakeHttpServer::start();
    if (!started) throw std::runtime_error(started.error().message);
    server_.emplace(std::move(*started));
    server_->set_handler([this](const quorval::testing::RecordedRequest& request) {
      auto found = files_.find(request.target);
      if (found == files_.end()) return quorval::testing::CannedResponse{.status = 404, .body = "not found"};
      return quorval::testing::CannedResponse{.status = 200, .body = found->second};
    });
  }

  std::string base() const { return server_->url() + "/beta"; }
  std::string manifest_url() const { return base() + "/keshd/latest.json"; }
  quorval::testing::FakeHttpServer& server() { return *server_; }

  // Publishes `build` as `version` for this platform (or another key);
  // returns the build's path on the server.
  std::string publish(const std::string& version, const std::string& build,
                      const std::string& platform = std::string(keshd::update::platform_key())) {
    const std::string path = "/beta/builds/" + std::to_string(++published_) + "/keshd";
    files_[path] = build;
    nlohmann::json manifest{
        {"version", version},
        {"platforms",
         {{platform,
           {{"url", server_->url() + path}, {"sha256", sha256_hex(build)}, {"size", build.size()}}}}}};
    files_["/beta/keshd/latest.json"] = manifest.dump();
    return path;
  }
  void set_manifest(const std::string& text) { files_["/beta/keshd/latest.json"] = text; }
  void set_file(const std::string& path, const std::string& body) { files_[path] = body; }

  // Requests for anything but the manifest.
  std::size_t downloads() const {
    std::size_t count = 0;
    for (const auto& request : server_->requests())
      count += request.target != "/beta/keshd/latest.json";
    return count;
  }

 private:
  std::optional<quorval::testing::FakeHttpServer> server_;
  std::map<std::string, std::string> files_;  // set before requests come
  int published_ = 0;
};

// Runs an asynchronous step to completion.
template <class Awaitable>
auto block_on(Awaitable step) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(step), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace keshd::update_tests
