#include "telemetry/transport.hpp"

#include <pthread.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>

#include "quorval/transport/http_client.hpp"
#include "quorval/transport/tls.hpp"
#include "quorval/types/version.hpp"

namespace keshd::telemetry {

// The queue between the daemon's threads and the sending thread.
struct DaemonTransport::Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Envelope> queue;
  bool sender_open = true;    // false after shutdown
  bool receiver_open = true;  // false once the sending thread has ended
  std::atomic<std::size_t> pending{0};

  bool offer(Envelope envelope) {
    {
      std::lock_guard lock(mutex);
      if (!sender_open || !receiver_open || queue.size() >= kQueueCapacity) return false;
      queue.push_back(std::move(envelope));
    }
    ready.notify_one();
    return true;
  }

  // The next envelope; nothing once the sender is closed and the queue empty.
  std::optional<Envelope> next() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !queue.empty() || !sender_open; });
    if (queue.empty()) return std::nullopt;
    Envelope envelope = std::move(queue.front());
    queue.pop_front();
    return envelope;
  }

  void close_sender() {
    {
      std::lock_guard lock(mutex);
      sender_open = false;
    }
    ready.notify_all();
  }

  // What is still queued is dropped with the receiving end.
  void close_receiver() {
    std::lock_guard lock(mutex);
    receiver_open = false;
    pending -= queue.size();
    queue.clear();
  }
};

namespace {

namespace asio = boost::asio;
using quorval::transport::HttpClient;
using quorval::transport::HttpClientOptions;
using quorval::transport::HttpRequest;

void finish_one(DaemonTransport::Shared& shared) {
  shared.pending.fetch_sub(1);
}

void send_loop(const std::shared_ptr<DaemonTransport::Shared>& shared, const TransportSettings& settings) {
  asio::io_context io;
  HttpClientOptions options;
  options.timeout = settings.request_timeout;
  if (settings.tls) options.tls = *settings.tls;
  auto client = HttpClient::create(std::move(options));
  if (!client) return;

  while (auto envelope = shared->next()) {
    auto body = serialize(*envelope);
    if (!body) {
      finish_one(*shared);
      continue;
    }
    HttpRequest request{
        .method = "POST",
        .url = settings.endpoint_url,
        .headers = {{"X-Sentry-Auth", settings.auth_header},
                    {"Content-Type", "application/x-sentry-envelope"},
                    {"User-Agent", "keshd.telemetry/" + std::string(quorval::types::kVersion)}},
        .body = std::move(*body),
    };
    // The answer, whatever it is, is not read: a report is sent once.
    asio::co_spawn(io, client->send(std::move(request)), [](std::exception_ptr, auto&&) {});
    io.restart();
    io.run();
    finish_one(*shared);
  }
}

void thread_main(std::shared_ptr<DaemonTransport::Shared> shared, TransportSettings settings) {
  // Thread names are limited to 15 characters.
  pthread_setname_np(pthread_self(), "sentry-transpor");
  try {
    send_loop(shared, settings);
  } catch (...) {
    // Reporting never fails the daemon; the envelopes go with the thread.
  }
  shared->close_receiver();
}

}  // namespace

DaemonTransport::DaemonTransport(TransportSettings settings) : shared_(std::make_shared<Shared>()) {
  try {
    thread_.emplace(thread_main, shared_, std::move(settings));
  } catch (const std::system_error&) {
    shared_->close_receiver();
  }
}

DaemonTransport::~DaemonTransport() {
  shared_->close_sender();
  std::lock_guard lock(thread_mutex_);
  if (!thread_ || !thread_->joinable()) return;
  // An idle thread ends at once; one still sending is not waited for. It
  // owns its share of the queue, so it may finish on its own.
  if (shared_->pending.load() == 0) {
    thread_->join();
  } else {
    thread_->detach();
  }
}

void DaemonTransport::send_envelope(Envelope envelope) {
  shared_->pending.fetch_add(1);
  if (!shared_->offer(std::move(envelope))) shared_->pending.fetch_sub(1);
}

bool DaemonTransport::flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (shared_->pending.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool DaemonTransport::shutdown(std::chrono::milliseconds timeout) {
  const bool flushed = flush(timeout);
  shared_->close_sender();
  if (!flushed) return false;
  std::lock_guard lock(thread_mutex_);
  if (thread_ && thread_->joinable()) thread_->join();
  return true;
}

std::size_t DaemonTransport::pending() const {
  return shared_->pending.load();
}

}  // namespace keshd::telemetry
