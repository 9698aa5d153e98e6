// 10,000 authenticated GETs through the cloud client's request pipeline, one
// after the other on one kept-alive connection, against the loopback fake
// cloud; next to them, in the same run and against the same server, wrk with
// one connection (or, without wrk, one curl fetching as many URLs over one
// connection). Reported: both request rates and their ratio (goal: at least
// 0.5).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/cloud_api/cloud_api_backend.hpp"
#include "quorval/testing/fake_http_server.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace {

namespace cloud_api = keshd::backend::cloud_api;
using Clock = std::chrono::steady_clock;
using quorval::testing::CannedResponse;
using quorval::testing::RecordedRequest;

constexpr int kRequests = 10'000;
constexpr const char* kPath = "/v1/me";

struct Echo {
  bool ok = false;
  static constexpr auto describe() {
    namespace r = quorval::records;
    return r::record("Echo", r::field("ok", &Echo::ok));
  }
};

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find(':', start), rest.size());
    if (std::filesystem::exists(std::filesystem::path(rest.substr(start, end - start)) / program))
      return true;
    start = end + 1;
  }
  return false;
}

// `count` GETs in a row on `io`; how many succeeded.
int run_gets(boost::asio::io_context& io, const cloud_api::CloudApiBackend& backend, int count) {
  int ok = 0;
  boost::asio::co_spawn(
      io,
      [](cloud_api::CloudApiBackend backend, int count) -> cloud_api::Pending<int> {
        int done = 0;
        for (int i = 0; i < count; ++i) {
          std::string path = kPath;
          auto answer = co_await backend.get<Echo>(std::move(path));
          done += answer ? 1 : 0;
        }
        co_return done;
      }(backend, count),
      [&](std::exception_ptr, std::expected<int, keshd::backend::BackendError> done) {
        ok = done.value_or(0);
      });
  io.restart();
  io.run();
  return ok;
}

// wrk, one thread and one connection, for two seconds: its requests per second.
double wrk_rate(const std::string& url) {
  auto result = quorval::testing::run({"wrk", "-t1", "-c1", "-d2s", "-H", "authorization: Bearer bench", url},
                                      {.timeout = std::chrono::seconds(30)});
  const auto at = result.out.find("Requests/sec:");
  if (result.exit_code != 0 || at == std::string::npos) return 0;
  return std::stod(result.out.substr(at + 13));
}

// One curl fetching kRequests URLs over one connection: its requests per second.
double curl_rate(const std::string& url) {
  const auto start = Clock::now();
  auto result = quorval::testing::run(
      {"curl", "-s", "-H", "authorization: Bearer bench", url + "?n=[1-" + std::to_string(kRequests) + "]"},
      {.timeout = std::chrono::seconds(120)});
  const std::chrono::duration<double> took = Clock::now() - start;
  return result.exit_code == 0 ? kRequests / took.count() : 0;
}

void BM_CloudGetKeepAlive(benchmark::State& state) {
  quorval::testing::TempHome home;
  auto server = quorval::testing::FakeHttpServer::start();
  if (!server) {
    state.SkipWithError("fake cloud did not start");
    return;
  }
  const std::string token = R"({"accessToken":"bench-token","expiresAt":4102444800})";
  server->set_handler([token](const RecordedRequest& request) {
    return CannedResponse{.status = 200,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = request.target == "/v1/auth/refresh" ? token : R"({"ok":true})"};
  });
  const cloud_api::ProviderConfig config{
      .url = server->url(), .refresh_token = "bench-refresh", .team_id = "team", .actor_id = "actor"};
  const auto backend =
      cloud_api::CloudApiBackend::with_persist_path(config, home.keshd_home() / "backend.toml");

  // The token and the connection, before the clock starts.
  boost::asio::io_context io;
  if (run_gets(io, backend, 1) != 1) {
    state.SkipWithError("warm-up request failed");
    return;
  }
  double pipeline_rate = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int ok = run_gets(io, backend, kRequests);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (ok != kRequests) state.SkipWithError("a request failed");
    pipeline_rate = kRequests / took.count();
  }

  // Every pipeline request, the warm-up's included, went over one connection.
  state.counters["pipeline_connections"] = static_cast<double>(server->connections());

  const bool have_wrk = on_path("wrk");
  const double peer_rate = have_wrk ? wrk_rate(server->url() + kPath) : curl_rate(server->url() + kPath);
  state.SetLabel(have_wrk ? "peer: wrk -t1 -c1" : "peer: curl, one connection");
  state.counters["pipeline_req_per_s"] = pipeline_rate;
  state.counters["peer_req_per_s"] = peer_rate;
  state.counters["ratio"] = peer_rate > 0 ? pipeline_rate / peer_rate : 0;
}

BENCHMARK(BM_CloudGetKeepAlive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
