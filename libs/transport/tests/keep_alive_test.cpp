#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client_fixtures.hpp"
#include "quorval/testing/fake_http_server.hpp"
#include "quorval/testing/test_ca.hpp"
#include "quorval/transport/http_client.hpp"
#include "run_sync.hpp"
#include "scripted_server.hpp"

namespace quorval::transport {
namespace {

using namespace std::chrono_literals;
using quorval::testing::FakeHttpServer;
using quorval::testing::TestCa;
using testing::run_sync;
using testing::ScriptedServer;
using Step = ScriptedServer::Step;

using testing::client_with;
using testing::make_ca;
using testing::start_server;
using testing::trusting;

// One request from inside a coroutine. The request is a named local on
// purpose: GCC 12 copies a braced temporary passed by value inside a
// co_await expression byte for byte, leaving strings that point into the
// caller's frame.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> fetch(const HttpClient& client,
                                                                     std::string method, std::string url,
                                                                     std::string body = {}) {
  HttpRequest request{
      .method = std::move(method), .url = std::move(url), .headers = {}, .body = std::move(body)};
  co_return co_await client.send(std::move(request));
}

std::expected<HttpResponse, HttpError> send(const HttpClient& client, std::string method, std::string url) {
  return run_sync(
      client.send({.method = std::move(method), .url = std::move(url), .headers = {}, .body = {}}));
}

// Several requests on one io_context, the way the daemon sends them.
std::vector<std::expected<HttpResponse, HttpError>> send_sequence(const HttpClient& client,
                                                                  const std::vector<std::string>& urls) {
  return run_sync([](HttpClient client, std::vector<std::string> urls)
                      -> boost::asio::awaitable<std::vector<std::expected<HttpResponse, HttpError>>> {
    std::vector<std::expected<HttpResponse, HttpError>> out;
    for (const std::string& url : urls) {
      out.push_back(co_await fetch(client, "GET", url));
    }
    co_return out;
  }(client, urls));
}

TEST(KeepAlive, ReusesOneConnectionPerHostOverHttpAndHttps) {
  TestCa ca = make_ca();
  for (const TestCa* tls : std::vector<const TestCa*>{nullptr, &ca}) {
    FakeHttpServer server = start_server(tls);
    server.set_fallback({.status = 200, .headers = {}, .body = "ok"});
    const std::vector<std::string> urls(5, server.url() + "/v1/ping");

    for (const auto& response :
         send_sequence(client_with({.tls = trusting(ca), .max_idle_per_host = 2}), urls)) {
      ASSERT_TRUE(response) << response.error().display();
      EXPECT_EQ(response->body, "ok");
    }
    EXPECT_EQ(server.connections(), 1u) << server.url();
    EXPECT_EQ(server.requests().size(), 5u);

    // Without keep-alive every request has its own connection.
    for (const auto& response : send_sequence(client_with({.tls = trusting(ca)}), urls)) {
      ASSERT_TRUE(response) << response.error().display();
    }
    EXPECT_EQ(server.connections(), 6u) << server.url();
  }
}

TEST(KeepAlive, CopiesOfAClientShareItsIdleConnections) {
  FakeHttpServer server = start_server();
  server.set_fallback({.status = 200, .headers = {}, .body = "ok"});
  const HttpClient client = client_with({.max_idle_per_host = 1});
  const HttpClient copy = client;
  auto both = run_sync([](HttpClient a, HttpClient b, std::string url) -> boost::asio::awaitable<bool> {
    auto first = co_await fetch(a, "GET", url);
    auto second = co_await fetch(b, "GET", url);
    co_return first&& second;
  }(client, copy, server.url()));
  EXPECT_TRUE(both);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(KeepAlive, ConnectionsThatCannotCarryAnotherRequestAreNotKept) {
  struct Case {
    const char* name;
    std::vector<quorval::testing::CannedResponse> answers;
    HttpClientOptions options;
  };
  const std::vector<Case> cases = {
      {"the server says close",
       {{.status = 200, .headers = {{"Connection", "close"}}, .body = "a"},
        {.status = 200, .headers = {}, .body = "b"}},
       {.max_idle_per_host = 4}},
      {"no idle time",
       {{.status = 200, .headers = {}, .body = "a"}, {.status = 200, .headers = {}, .body = "b"}},
       {.max_idle_per_host = 4, .idle_timeout = 0ms}},
  };
  for (const Case& c : cases) {
    FakeHttpServer server = start_server();
    for (const auto& answer : c.answers)
      server.enqueue(answer);
    auto responses = send_sequence(client_with(c.options), {server.url(), server.url()});
    ASSERT_TRUE(responses[0] && responses[1]) << c.name;
    EXPECT_EQ(responses[1]->body, "b") << c.name;
    EXPECT_EQ(server.connections(), 2u) << c.name;
  }
}

TEST(KeepAlive, KeepsNoMoreIdleConnectionsThanAllowed) {
  FakeHttpServer server = start_server();
  server.set_fallback({.status = 200, .headers = {}, .body = "ok"});
  const HttpClient client = client_with({.max_idle_per_host = 1});

  // Three requests at once need three connections; one of them is kept.
  boost::asio::io_context io;
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(io, client.send({.method = "GET", .url = server.url(), .headers = {}, .body = {}}),
                          [&](std::exception_ptr, std::expected<HttpResponse, HttpError> response) {
                            answered += response ? 1 : 0;
                          });
  }
  io.run();
  ASSERT_EQ(answered, 3);
  EXPECT_EQ(server.connections(), 3u);

  // The same io_context: the kept one serves the next two, one after the other.
  io.restart();
  boost::asio::co_spawn(
      io,
      [](HttpClient client, std::string url) -> boost::asio::awaitable<void> {
        for (int i = 0; i < 2; ++i)
          co_await fetch(client, "GET", url);
      }(client, server.url()),
      boost::asio::detached);
  io.run();
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.connections(), 3u);
}

TEST(KeepAlive, IdleConnectionsStayWithTheIoContextThatOpenedThem) {
  FakeHttpServer server = start_server();
  server.set_fallback({.status = 200, .headers = {}, .body = "ok"});
  const HttpClient client = client_with({.max_idle_per_host = 1});
  // Each run_sync has an io_context of its own, gone after the call: the
  // connection kept by the first must be neither reused nor touched later.
  ASSERT_TRUE(send(client, "GET", server.url()));
  ASSERT_TRUE(send(client, "GET", server.url()));
  EXPECT_EQ(server.connections(), 2u);
}

TEST(KeepAlive, DropsAConnectionTheServerClosedWhileItWasIdle) {
  ScriptedServer server({{Step::Answer}, {Step::Answer}});
  const HttpClient client = client_with({.max_idle_per_host = 1});
  auto second =
      run_sync([](HttpClient client,
                  ScriptedServer& server) -> boost::asio::awaitable<std::expected<HttpResponse, HttpError>> {
        auto first = co_await fetch(client, "GET", server.url() + "/a");
        EXPECT_TRUE(first) << first.error().display();
        EXPECT_TRUE(server.wait_for_script_end(0, 10s));
        // Not a resend: the closed connection is never written to, so even a
        // POST goes out, once, on a new one.
        co_return co_await fetch(client, "POST", server.url() + "/b", "x");
      }(client, server));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->body, "answer 2");
  EXPECT_EQ(server.request_lines(), (std::vector<std::string>{"GET /a HTTP/1.1", "POST /b HTTP/1.1"}));
  EXPECT_EQ(server.connections(), 2u);
}

// The server reads the request on the kept connection and hangs up without
// a word, as one does that closed the connection while the request travelled.
struct StaleCase {
  std::string method;
  bool sent_again;
};

TEST(KeepAlive, OnlyIdempotentRequestsAreSentOnceMoreAfterAHangUp) {
  const std::vector<StaleCase> cases = {
      {"GET", true}, {"PUT", true}, {"DELETE", true}, {"POST", false}, {"PATCH", false},
  };
  for (const StaleCase& c : cases) {
    ScriptedServer server({{Step::Answer, Step::ReadAndDrop}, {Step::Answer}});
    const HttpClient client = client_with({.max_idle_per_host = 1});
    auto second =
        run_sync([](HttpClient client, std::string url,
                    std::string method) -> boost::asio::awaitable<std::expected<HttpResponse, HttpError>> {
          auto first = co_await fetch(client, "GET", url + "/a");
          EXPECT_TRUE(first);
          co_return co_await fetch(client, method, url + "/b", "x");
        }(client, server.url(), c.method));

    const std::string line = c.method + " /b HTTP/1.1";
    if (c.sent_again) {
      ASSERT_TRUE(second) << c.method << ": " << second.error().display();
      EXPECT_EQ(second->body, "answer 2") << c.method;
      EXPECT_EQ(server.request_lines(), (std::vector<std::string>{"GET /a HTTP/1.1", line, line}));
      EXPECT_EQ(server.connections(), 2u) << c.method;
    } else {
      ASSERT_FALSE(second) << c.method;
      EXPECT_EQ(second.error().kind, HttpErrorKind::Io) << second.error().display();
      EXPECT_EQ(server.request_lines(), (std::vector<std::string>{"GET /a HTTP/1.1", line}));
      EXPECT_EQ(server.connections(), 1u) << c.method;
    }
  }
}

TEST(KeepAlive, SendsAgainOnlyOnce) {
  ScriptedServer server({{Step::Answer, Step::ReadAndDrop}, {Step::ReadAndDrop}, {Step::Answer}});
  const HttpClient client = client_with({.max_idle_per_host = 1});
  auto second =
      run_sync([](HttpClient client,
                  std::string url) -> boost::asio::awaitable<std::expected<HttpResponse, HttpError>> {
        co_await fetch(client, "GET", url + "/a");
        co_return co_await fetch(client, "GET", url + "/b");
      }(client, server.url()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, HttpErrorKind::Io) << second.error().display();
  EXPECT_EQ(server.request_lines(),
            (std::vector<std::string>{"GET /a HTTP/1.1", "GET /b HTTP/1.1", "GET /b HTTP/1.1"}));
  EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace quorval::transport
