/*
 * Runs real curl processes against a FakeHttpServer on loopback and compares what curl printed
 * with what the server recorded. Answers are scripted first through the queue, a handler or a
 * fallback; then a client runs, and requests() is read once the traffic is over. Each test makes
 * its TempHome before its server, so the server is destroyed first. curl() blocks until its
 * process has ended, so a test that needs a client still running spawns a Child or opens a raw
 * socket instead.
 */
#include "quorval/testing/fake_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "port_probe.hpp"
#include "quorval/testing/files.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"
#include "quorval/testing/test_ca.hpp"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;

// Takes the arguments by value because it puts the program name and flags in front of them. -s
// hides the progress meter while -S keeps error messages, so r.err explains a failed check. The 30
// second limit lies above the 20 second --max-time used below, so there curl's own limit ends the
// transfer first.
RunResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS"});
  return run(args, {.timeout = 30s});
}

// Throws instead of using ASSERT, which GoogleTest allows only in functions returning void. The
// exception fails the calling test with the server's own message.
FakeHttpServer start_server(const FakeHttpServer::Options& options = {}) {
  auto server = FakeHttpServer::start(options);
  if (!server) throw std::runtime_error(server.error().message);
  return std::move(*server);
}

TEST(FakeHttpServer, RecordsRequestsExactlyAsSent) {
  TempHome home;
  FakeHttpServer server = start_server();
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()));

  // The body mixes CRLF, a NUL and a byte that is not valid UTF-8. Taking sizeof less one drops
  // only the terminator and gives 18 bytes; building the string from the bare pointer would stop
  // at the embedded NUL after 10.
  const char raw[] = "line one\r\n\0binary\xff";
  const std::string body(raw, sizeof raw - 1);
  const auto body_file = home.home() / "body.bin";
  write_text(body_file, body);
  // The body goes through a file because a command line argument cannot hold a NUL. --path-as-is
  // keeps curl from folding "/a/../" away, and curl never sends the "#frag" part, so the expected
  // target ends at "%2F".
  auto r =
      curl({"-o", "/dev/null", "-w", "%{http_code}", "--path-as-is", "-X", "PUT", "-H",
            "X-Mixed-Case: Some Value", "-H", "x-lower: v", "-H", "Content-Type: application/octet-stream",
            "--data-binary", "@" + body_file.string(), server.url() + "/a/../b%20c?x=1&y=%2F#frag"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "404");  // nothing scripted: the default fallback

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/a/../b%20c?x=1&y=%2F");
  EXPECT_EQ(request.body, body);
  EXPECT_THAT(request.headers, Contains(Pair("X-Mixed-Case", "Some Value")));
  EXPECT_THAT(request.headers, Contains(Pair("x-lower", "v")));
  // Lookup through header() ignores case and gives nullopt for an absent name, while the headers
  // list keeps the spelling that was sent.
  EXPECT_EQ(request.header("x-mixed-case"), "Some Value");
  EXPECT_EQ(request.header("CONTENT-LENGTH"), std::to_string(body.size()));
  EXPECT_EQ(request.header("X-Absent"), std::nullopt);
  // Order as sent: curl puts Host first and our headers in the order given.
  ASSERT_FALSE(request.headers.empty());
  EXPECT_EQ(request.headers.front().first, "Host");
  // A name that is not found gives headers.size(), past every real index, so a missing
  // "X-Mixed-Case" cannot pass the less-than check.
  auto position = [&](const std::string& name) {
    for (std::size_t i = 0; i < request.headers.size(); ++i) {
      if (request.headers[i].first == name) return i;
    }
    return request.headers.size();
  };
  EXPECT_LT(position("X-Mixed-Case"), position("x-lower"));
}

TEST(FakeHttpServer, TakesLargeBodiesFromClientsThatAskToContinue) {
  TempHome home;
  FakeHttpServer server = start_server();
  server.set_fallback({.status = 204});
  const std::string body(3 * 1024 * 1024, 'q');
  const auto body_file = home.home() / "big.bin";
  write_text(body_file, body);
  // curl waits for "100 Continue" far longer than it may take in all.
  auto r =
      curl({"-o", "/dev/null", "-w", "%{http_code}", "--expect100-timeout", "60", "--max-time", "20", "-H",
            "Expect: 100-continue", "--data-binary", "@" + body_file.string(), server.url() + "/upload"});
  // If the server never reacted to the Expect header, curl would still hold the body back at 20
  // seconds and exit with 28. Success together with the full 3 MiB recorded shows the body was
  // asked for and read.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "204");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body.size(), body.size());
}

TEST(FakeHttpServer, AnswersFromTheQueueInOrderThenTheFallback) {
  TempHome home;
  FakeHttpServer server = start_server();
  server.enqueue({.status = 201, .headers = {{"X-Step", "one"}}, .body = "first"});
  server.enqueue({.status = 503, .headers = {{"Retry-After", "1"}}, .body = "second"});
  server.set_fallback({.status = 200, .body = "fallback"});

  // curl writes the -w text after each transfer, so one run gives one line per URL. Requests 1 and
  // 2 use up the queue, and 3 and 4 both get the fallback, which is not consumed.
  auto r = curl({"-w", " %{http_code}\n", server.url() + "/1", server.url() + "/2", server.url() + "/3",
                 server.url() + "/4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "first 201\nsecond 503\nfallback 200\nfallback 200\n");

  // An answer queued later still goes before the fallback that is already in use. The surrounding
  // CRLFs in the checks pin whole header lines, including their case, and the Content-Length of 2
  // is worked out from the body "{}".
  server.enqueue({.status = 200, .headers = {{"X-Step", "one"}, {"x-Odd-CASE", "kept"}}, .body = "{}"});
  auto with_headers = curl({"-i", server.url()});
  EXPECT_THAT(with_headers.out, HasSubstr("\r\nX-Step: one\r\n"));
  EXPECT_THAT(with_headers.out, HasSubstr("\r\nx-Odd-CASE: kept\r\n"));
  EXPECT_THAT(with_headers.out, HasSubstr("\r\nContent-Length: 2\r\n"));
}

TEST(FakeHttpServer, HandlerAnswersWhatTheQueueDoesNot) {
  TempHome home;
  FakeHttpServer server = start_server();
  server.enqueue({.status = 200, .body = "queued"});
  server.set_handler([](const RecordedRequest& request) -> CannedResponse {
    // An exception thrown by the handler must reach the client as a 500 with its message in the
    // body, so a gap in a script shows up in the test's output.
    if (request.target == "/boom") throw std::runtime_error("no such case");
    return {.status = 200, .body = request.method + " " + request.target};
  });

  // The first request takes the queued answer and the handler gets the rest. --next starts a fresh
  // set of options, which keeps DELETE off the first two URLs and is why -w is given again.
  auto r = curl({"-w", " %{http_code}\n", server.url() + "/first", server.url() + "/second?q=1", "--next",
                 "-sS", "-X", "DELETE", "-w", " %{http_code}\n", server.url() + "/third"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "queued 200\nGET /second?q=1 200\nDELETE /third 200\n");

  auto failed = curl({"-w", " %{http_code}", server.url() + "/boom"});
  EXPECT_EQ(failed.out, "test handler threw: no such case\n 500");
}

TEST(FakeHttpServer, KeepsConnectionsAliveUntilTheScriptCloses) {
  TempHome home;
  FakeHttpServer server = start_server();
  server.enqueue({.status = 200});
  server.enqueue({.status = 200, .headers = {{"Connection", "close"}}});
  server.set_fallback({.status = 200});

  // num_connects is 0 when curl reused the previous connection.
  auto r = curl({"-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "-w",
                 "%{http_code} %{num_connects}\n", server.url() + "/1", server.url() + "/2",
                 server.url() + "/3", server.url() + "/4"});
  // Request 1 opens a connection and 2 reuses it; the "Connection: close" on the second answer
  // forces 3 to connect again, and 4 reuses that one. Each URL has its own -o, so only the -w
  // lines reach the output.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "200 1\n200 0\n200 1\n200 0\n");
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(FakeHttpServer, DelayedAnswerComesAfterTheRequestIsRecorded) {
  TempHome home;
  FakeHttpServer server = start_server();
  server.enqueue({.status = 200, .body = "too late", .delay = 3s});
  server.enqueue({.status = 200, .body = "late but in time", .delay = 200ms});

  // The client gives up before the first answer is due, yet the request is there.
  auto gave_up = curl({"--max-time", "0.5", server.url() + "/slow"});
  EXPECT_EQ(gave_up.exit_code, 28) << gave_up.err;  // operation timed out
  // A zero timeout only looks at what is already recorded, so the request must have been stored
  // before its 3 second delay ran out.
  EXPECT_TRUE(server.wait_for_requests(1, 0ms));

  // The abandoned request has already used up the first answer, so this one gets the second.
  auto waited = curl({server.url() + "/slower"});
  EXPECT_EQ(waited.out, "late but in time");
}

TEST(FakeHttpServer, WaitsForRequestsFromAnotherProcess) {
  TempHome home;
  FakeHttpServer server = start_server();
  EXPECT_FALSE(server.wait_for_requests(1, 50ms));

  // spawn() returns while curl is still running, so the wait below really has to be woken by
  // another process. A single curl fetches its URLs one after the other, which fixes the order of
  // "/a" and "/b".
  auto client = Child::spawn({"curl", "-sS", server.url() + "/a", server.url() + "/b"});
  EXPECT_TRUE(server.wait_for_requests(2, 20s));
  EXPECT_FALSE(server.wait_for_requests(3, 100ms));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/a");
  EXPECT_EQ(requests[1].target, "/b");
}

TEST(FakeHttpServer, HttpsVerifiesAgainstTheTestCaOnly) {
  TempHome home;
  auto ca = TestCa::create({.extra_dns_names = {"api.quorval.test"}});
  auto unrelated = TestCa::create();
  ASSERT_TRUE(ca.has_value() && unrelated.has_value());
  // The options carry a pointer to the CA, which is declared before the server and so outlives it.
  FakeHttpServer server = start_server({.tls = &*ca});
  server.set_fallback({.status = 200, .body = "secure"});
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(server.url(), "https://127.0.0.1:" + port);

  const std::string trust = ca->ca_cert_path().string();
  auto by_ip = curl({"--cacert", trust, server.url() + "/ip"});
  EXPECT_EQ(by_ip.exit_code, 0) << by_ip.err;
  EXPECT_EQ(by_ip.out, "secure");

  // A made-up name, resolved to loopback by the client, matches the extra DNS name.
  auto by_name = curl({"--cacert", trust, "--resolve", "api.quorval.test:" + port + ":127.0.0.1",
                       "https://api.quorval.test:" + port + "/name"});
  EXPECT_EQ(by_name.exit_code, 0) << by_name.err;

  auto wrong_trust = curl({"--cacert", unrelated->ca_cert_path().string(), server.url() + "/wrong"});
  EXPECT_EQ(wrong_trust.exit_code, 60) << wrong_trust.err;  // peer certificate cannot be authenticated

  auto plain = curl({"http://127.0.0.1:" + port + "/plain"});
  EXPECT_NE(plain.exit_code, 0);

  // Failed handshakes leave the server serving.
  auto again = curl({"--cacert", trust, server.url() + "/again"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  std::vector<std::string> targets;
  for (const auto& request : server.requests())
    targets.push_back(request.target);
  // "/wrong" and "/plain" are absent because neither got through a TLS handshake, so no HTTP
  // request was ever read from them.
  EXPECT_EQ(targets, (std::vector<std::string>{"/ip", "/name", "/again"}));
}

TEST(FakeHttpServer, StopClosesThePortAndOpenConnectionsAndKeepsTheRecord) {
  TempHome home;
  auto ca = TestCa::create();
  ASSERT_TRUE(ca.has_value()) << ca.error().message;
  // Runs the same steps over plain HTTP (null) and then TLS. The element type is spelled out
  // because a list of nullptr and a pointer has no common type to deduce.
  for (const TestCa* tls : std::vector<const TestCa*>{nullptr, &*ca}) {
    FakeHttpServer server = start_server({.tls = tls});
    server.set_fallback({.status = 200, .body = "up"});
    auto served = curl({"--cacert", ca->ca_cert_path().string(), server.url() + "/before"});
    ASSERT_EQ(served.out, "up") << served.err;
    // This connection sends nothing, so in the TLS round it is still waiting for a handshake when
    // stop() has to close it.
    const int open = probe::connect_to(server.port());
    ASSERT_GE(open, 0) << server.url();
    // A server that left the connection open would otherwise hold the read forever.
    const timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(open, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    server.stop();
    EXPECT_FALSE(probe::accepts(server.port())) << server.url();
    char byte = 0;
    const ssize_t got = ::read(open, &byte, 1);
    // errno is saved at once, before later calls can change it. An orderly close or a reset
    // passes; a read that runs into the 20 second limit fails with a different error.
    const int read_error = errno;
    EXPECT_TRUE(got == 0 || (got < 0 && read_error == ECONNRESET)) << server.url() << " read " << got;
    ::close(open);
    // The record outlives stop(), and the silent connection added no request to it. The second
    // stop() below must do no harm.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/before");
    server.stop();
    EXPECT_FALSE(probe::accepts(server.port()));
  }
}

}  // namespace
}  // namespace quorval::testing
