/*
 * Drives the HTTP server over real loopback connections with hand-written requests, so that the
 * tests control the exact bytes and where they stop. Each test starts a server, with the limit it
 * probes lowered where needed, reads the raw answer or waits for the close, and shuts the server
 * down through its handle. They cover pipelining, the body and head limits, and silent clients.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/server/http_server_fixture.hpp"

namespace keshd::http::server {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::ServerThread;

TEST(HttpConnectionTest, UnknownPathsAreAnswered404WithAnEmptyBodyOnAKeptAliveConnection) {
  ServerThread server;
  auto handle = server.spawn(server.settings());
  ASSERT_TRUE(handle) << handle.error();

  Client client(handle->port());
  ASSERT_TRUE(client.connected());
  // Two requests in one write: the second waits in the buffer for the first.
  client.send(
      "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /v1/auth/exchange/x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  // One read may bring in more than the first head, even the second answer, so the text is kept
  // and joined with the rest before counting.
  const std::string first = client.read_until("\r\n\r\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 404 Not Found\r\n")) << first;
  EXPECT_NE(first.find("Content-Length: 0\r\n"), std::string::npos) << first;
  // The third request asks for the close, which lets read_all return without waiting for its
  // timeout.
  client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string rest = first + client.read_all();
  std::size_t answers = 0;
  // Each search starts one character past the last hit, so every status line is counted once: two
  // from the first write and one from the closing request.
  for (auto at = rest.find("HTTP/1.1 404"); at != std::string::npos; at = rest.find("HTTP/1.1 404", at + 1))
    ++answers;
  EXPECT_EQ(answers, 3u) << rest;
  server.shutdown(*handle);
}

// The body limit: a declared length over it is refused before the body is
// read, a chunked body is refused once it grows past it; one at the limit
// passes.
TEST(HttpConnectionTest, BodiesOverTheLimitAreAnswered413) {
  ServerThread server;
  auto settings = server.settings();
  settings.http.max_body_bytes = 16;
  auto handle = server.spawn(settings);
  ASSERT_TRUE(handle) << handle.error();

  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::string sixteen(16, 'a');
  // In the chunked case the size 10 is hexadecimal, so the first chunk brings exactly 16 bytes and
  // is still allowed; the one-byte chunk after it makes 17 and triggers the refusal. The declared
  // length of 17 is refused although no body is ever sent.
  const Case cases[] = {
      {"declared length at the limit",
       "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 16\r\n\r\n" + sixteen,
       "HTTP/1.1 404 Not Found", ""},
      {"declared length one over", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "length limit exceeded"},
      {"chunked body growing past it",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + sixteen +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(handle->port());
    client.send(c.request);
    const std::string answer = client.read_all();
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
    const auto body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << answer;
    // Adding 4 skips the blank line's \r\n\r\n, leaving just the body.
    EXPECT_EQ(answer.substr(body_at + 4), c.body);
  }
  server.shutdown(*handle);
}

// A client that stops half-way, or never speaks, does not hold its
// connection for ever.
TEST(HttpConnectionTest, SilentClientsAreDroppedAfterTheirDeadline) {
  ServerThread server;
  auto settings = server.settings();
  settings.read_deadline = 200ms;
  settings.idle_timeout = 200ms;
  auto handle = server.spawn(settings);
  ASSERT_TRUE(handle) << handle.error();

  // The first client stops inside a header line, the second sends nothing at all.
  for (const char* sent : {"GET / HTTP/1.1\r\nHost:", ""}) {
    SCOPED_TRACE(sent);
    Client client(handle->port());
    if (*sent) client.send(sent);
    const auto started = std::chrono::steady_clock::now();
    // True only for an orderly close by the server. The client's own read timeout of 5 s would
    // make it false, and the 3 s bound lies below that.
    EXPECT_TRUE(client.peer_closed());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  server.shutdown(*handle);
}

TEST(HttpConnectionTest, AnOversizedHeadClosesTheConnection) {
  ServerThread server;
  auto settings = server.settings();
  settings.header_limit = 1024;
  auto handle = server.spawn(settings);
  ASSERT_TRUE(handle) << handle.error();

  Client client(handle->port());
  // The 2048-byte header value alone exceeds the limit of 1024, so the head can never fit.
  client.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2048, 'a') + "\r\n\r\n");
  // No status line is sent for an oversized head, unlike the 413 for an oversized body.
  EXPECT_EQ(client.read_all(), "");
  server.shutdown(*handle);
}

}  // namespace
}  // namespace keshd::http::server
