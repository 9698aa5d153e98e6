/*
 * Imitates a chat-completions model server over plain blocking sockets. One thread accepts
 * connections, and each connection gets a thread that reads a single request, records it, picks a
 * scripted reply and sends it whole or as server-sent events before closing. The state shared with
 * the test sits in Impl under one mutex, and the changed condition wakes the waiting test methods.
 * A reply with hold set pauses its stream until release(), the client's departure or a stop.
 * Shutdown wakes the blocked threads first and then joins them.
 */
#include "quorval/testing/fake_model_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace quorval::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view text) {
  std::string out(text);
  // The character goes in as unsigned char because std::tolower is undefined for negative values.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads one HTTP/1.1 request (Content-Length or chunked body); nothing when
// the peer closes first or sends something that is not a request.
std::optional<ModelRequest> read_request(int fd) {
  std::string buffer;
  char chunk[16384];
  // Appends what one recv() delivers. An interrupted call returns true with nothing added, so
  // callers have to check their condition again instead of counting on new bytes.
  auto fill = [&]() {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // Gives up once more than 1 MiB (1,048,576 bytes) has arrived without the blank line that ends
    // the headers.
    if (buffer.size() > (1u << 20) || !fill()) return std::nullopt;
  }
  ModelRequest request;
  const std::string head = buffer.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string start = head.substr(0, line_end);
  const auto first_space = start.find(' ');
  const auto second_space = start.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return std::nullopt;
  request.method = start.substr(0, first_space);
  // For "POST /v1/chat/completions HTTP/1.1" the spaces are at 4 and 25, so the target starts at 5
  // and is 25 - 4 - 1 = 20 characters long.
  request.target = start.substr(first_space + 1, second_space - first_space - 1);

  std::optional<std::size_t> content_length;
  bool chunked = false;
  // line_end is the CRLF in front of the next header, so each line starts at line_end + 2. The
  // last header has no CRLF after it in head, which makes next npos and ends the loop.
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    const std::string line =
        head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    line_end = next;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "content-length") content_length = std::stoul(value);
    if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
    if (name == "authorization") request.authorization = value;
  }
  // Skips the four bytes of the blank line. The reads above may already have brought in some or
  // all of the body.
  std::string rest = buffer.substr(head_end + 4);
  // Content-Length wins when both headers are present; with neither, the body stays empty.
  if (content_length) {
    while (rest.size() < *content_length) {
      // The buffer now serves as scratch space: it is emptied before each read so that its bytes
      // are added to rest exactly once.
      buffer.clear();
      if (!fill()) return std::nullopt;
      rest += buffer;
    }
    request.body = rest.substr(0, *content_length);
  } else if (chunked) {
    for (;;) {
      const auto size_end = rest.find("\r\n");
      if (size_end == std::string::npos) {
        buffer.clear();
        if (!fill()) return std::nullopt;
        rest += buffer;
        continue;
      }
      // Chunk sizes are hexadecimal, so "1a" means 26 bytes.
      const std::size_t size = std::stoul(rest.substr(0, size_end), nullptr, 16);
      // Waits for the size line, the data and both CRLFs. For "5\r\nhello\r\n" size_end is 1, so 1
      // + 2 + 5 + 2 = 10 bytes are needed, and the same 10 are erased below.
      if (rest.size() < size_end + 2 + size + 2) {
        buffer.clear();
        if (!fill()) return std::nullopt;
        rest += buffer;
        continue;
      }
      if (size == 0) break;
      request.body += rest.substr(size_end + 2, size);
      rest.erase(0, size_end + 2 + size + 2);
    }
  }
  return request;
}

std::string sse_event(const nlohmann::json& data) {
  // dump() writes one line and escapes newlines inside strings, so a single data field is enough;
  // the blank line ends the event.
  return "data: " + data.dump() + "\n\n";
}

// One streamed piece of an answer. finish_reason stays null until the closing chunk, which is how
// a client knows that more follows.
nlohmann::json chunk(const std::string& model, nlohmann::json delta, nlohmann::json finish_reason = nullptr) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", 0},
          {"model", model},
          {"choices", nlohmann::json::array(
                          {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}})}};
}

nlohmann::json usage() {
  return {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
}

}  // namespace

// The mutex guards the reply script, the records, the connection lists and the counters. port is
// set before the accept thread starts and does not change afterwards.
struct FakeModelServer::Impl {
  int listener = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ModelReply> queue;
  FakeModelServer::Handler handler;
  ModelReply fallback{.text = {"ok"}};
  std::vector<ModelRequest> recorded;
  std::vector<std::thread> connections;
  // Sockets still being served, kept so that shutdown() can wake threads blocked on them.
  std::vector<int> open_fds;
  std::size_t held = 0;
  // Goes up by one with each release(); a held stream compares it with the value it saw when it
  // paused.
  std::size_t released_generation = 0;
  std::size_t abandoned = 0;
  bool stopping = false;

  // Also covers a start() that failed half-way: an open listener is closed and the threads that do
  // not exist are skipped.
  ~Impl() { shutdown(); }

  void shutdown() {
    {
      std::lock_guard lock(mutex);
      // A repeated call finds the work done and returns.
      if (stopping && listener < 0) return;
      stopping = true;
      // Shut down but not closed: this wakes a blocked recv(), while the serving thread still owns
      // the descriptor and closes it itself.
      for (int fd : open_fds)
        ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    // Makes the blocked accept4() return with an error. The listener is closed only after the
    // join, so its number cannot be reused while the accept thread may still use it.
    if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    if (listener >= 0) ::close(listener);
    listener = -1;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      // No thread can be added once the accept thread has been joined. The list is taken out under
      // the lock but joined without it, because serve() needs the mutex to finish.
      threads.swap(connections);
    }
    for (auto& thread : threads)
      thread.join();
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that left before being accepted is no reason to stop;
        // other errors, such as the one shutdown() causes, end the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Checking stopping and registering the socket happen under one lock, so either shutdown()
      // finds the socket in open_fds or this loop sees the flag.
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      open_fds.push_back(fd);
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    if (auto request = read_request(fd)) answer(fd, *request);
    // Removing and closing the socket under one lock keeps shutdown() from acting on a descriptor
    // number that has already been reused.
    std::lock_guard lock(mutex);
    std::erase(open_fds, fd);
    ::close(fd);
  }

  void answer(int fd, const ModelRequest& request) {
    const bool completion =
        request.method == "POST" && request.target.find("/chat/completions") != std::string::npos;
    ModelReply reply;
    {
      // The handler runs with this mutex held, so it must not call server methods that take it,
      // such as enqueue() or requests(); the mutex is not recursive.
      std::lock_guard lock(mutex);
      // Recorded before any byte is sent, so a client that has its answer is already listed in
      // requests(). Requests that end in a 404 are recorded too.
      recorded.push_back(request);
      std::optional<ModelReply> handled;
      if (completion && handler) handled = handler(request);
      // The handler comes first, then the oldest queued reply, then the fallback. With A and B
      // queued and no handler, three completions get A, B and the fallback. Other requests use up
      // no reply.
      if (handled) {
        reply = std::move(*handled);
      } else if (completion) {
        if (queue.empty()) {
          reply = fallback;
        } else {
          reply = std::move(queue.front());
          queue.pop_front();
        }
      }
    }
    changed.notify_all();

    if (request.method == "GET" && request.target.find("/models") != std::string::npos) {
      const std::string body =
          R"({"object":"list","data":[{"id":"fake-model","object":"model","owned_by":"test"}]})";
      send_all(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
      return;
    }
    if (!completion) {
      send_all(fd, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // An error reply sends just its status and error_body; its text, tool calls and hold have no
    // effect.
    if (reply.status != 200) {
      send_all(fd, "HTTP/1.1 " + std::to_string(reply.status) +
                       " Error\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(reply.error_body.size()) + "\r\n\r\n" + reply.error_body);
      return;
    }

    // With exceptions turned off, malformed JSON gives a value that is not an object, so the
    // request gets a non-streamed answer under the name "fake-model".
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    const std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                                  ? body["model"].get<std::string>()
                                  : "fake-model";
    const bool stream = body.is_object() && body.value("stream", false);
    if (!stream) {
      answer_whole(fd, model, reply);
      return;
    }
    answer_stream(fd, model, reply);
  }

  // Joins the text pieces, so {"Hel", "lo"} is sent as "Hello". hold is not looked at here.
  void answer_whole(int fd, const std::string& model, const ModelReply& reply) {
    std::string text;
    for (const auto& piece : reply.text)
      text += piece;
    nlohmann::json message = {{"role", "assistant"}, {"content", text}};
    if (!reply.tool_calls.empty()) {
      message["tool_calls"] = nlohmann::json::array();
      for (const auto& call : reply.tool_calls) {
        message["tool_calls"].push_back({{"id", call.id},
                                         {"type", "function"},
                                         {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
      }
    }
    const nlohmann::json answer = {
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion"},
        {"created", 0},
        {"model", model},
        {"choices",
         nlohmann::json::array({{{"index", 0},
                                 {"message", message},
                                 {"finish_reason", reply.tool_calls.empty() ? "stop" : "tool_calls"}}})},
        {"usage", usage()}};
    const std::string out = answer.dump();
    send_all(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(out.size()) + "\r\n\r\n" + out);
  }

  void answer_stream(int fd, const std::string& model, const ModelReply& reply) {
    // No Content-Length is sent because the stream ends when serve() closes the connection.
    if (!send_all(fd,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                  "Connection: close\r\n\r\n")) {
      return;
    }
    std::vector<std::string> events;
    events.push_back(sse_event(chunk(model, {{"role", "assistant"}, {"content", ""}})));
    for (const auto& piece : reply.text)
      events.push_back(sse_event(chunk(model, {{"content", piece}})));
    for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
      const auto& call = reply.tool_calls[i];
      // Each call goes out as one event with its full arguments; index tells the client which call
      // of the answer it belongs to.
      events.push_back(sse_event(chunk(
          model,
          {{"tool_calls", nlohmann::json::array(
                              {{{"index", i},
                                {"id", call.id},
                                {"type", "function"},
                                {"function", {{"name", call.name}, {"arguments", call.arguments}}}}})}})));
    }
    // The closing chunk has an empty delta and carries the finish reason and the usage numbers.
    auto last = chunk(model, nlohmann::json::object(), reply.tool_calls.empty() ? "stop" : "tool_calls");
    last["usage"] = usage();
    events.push_back(sse_event(last));
    events.push_back("data: [DONE]\n\n");

    // The first event carries the role; with a text, hold after its first piece.
    const std::size_t hold_after = reply.text.empty() ? 1 : 2;
    // For the text {"a", "b"} the events are role, a, b, closing chunk and [DONE]; hold_after is
    // 2, so the pause comes at i = 1, once "a" is out. Without text it comes after the role event,
    // before any tool call.
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (!send_all(fd, events[i])) return;
      if (reply.hold && i + 1 == hold_after && !wait_for_release(fd)) return;
    }
  }

  // Waits for release() while watching the client; false when the client
  // went away (counted as abandoned) or the server stops.
  bool wait_for_release(int fd) {
    std::unique_lock lock(mutex);
    // A release() made before this point does not count, while a single later one frees every
    // stream held at that time.
    const std::size_t generation = released_generation;
    ++held;
    changed.notify_all();
    for (;;) {
      if (stopping) return false;
      if (released_generation != generation) {
        --held;
        return true;
      }
      // The lock is dropped while polling so that release(), shutdown() and other connections can
      // proceed. Nothing waits on the condition here: a release is noticed when the 20 ms poll
      // ends.
      lock.unlock();
      pollfd watch{fd, POLLIN | POLLRDHUP, 0};
      const int ready = ::poll(&watch, 1, 20);
      bool gone = false;
      if (ready > 0) {
        char probe;
        // Peeks without blocking or consuming anything. Zero bytes means the client closed its
        // side, and EAGAIN means it is merely quiet.
        const ssize_t got = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) ||
               (watch.revents & (POLLRDHUP | POLLHUP | POLLERR));
      }
      lock.lock();
      if (gone) {
        --held;
        ++abandoned;
        changed.notify_all();
        return false;
      }
    }
  }
};

std::expected<FakeModelServer, FixtureError> FakeModelServer::start() {
  auto impl = std::make_unique<Impl>();
  impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listener < 0)
    return std::unexpected(FixtureError{std::string("socket: ") + std::strerror(errno)});
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl->listener, 64) != 0) {
    return std::unexpected(FixtureError{std::string("bind/listen 127.0.0.1:0: ") + std::strerror(errno)});
  }
  // The address asked for port 0, so getsockname() supplies the port the kernel chose.
  socklen_t size = sizeof address;
  ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&address), &size);
  impl->port = ntohs(address.sin_port);
  // The thread keeps a pointer to the heap-allocated Impl, which stays in place when the
  // FakeModelServer is moved.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return FakeModelServer(std::move(impl));
}

FakeModelServer::FakeModelServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeModelServer::FakeModelServer(FakeModelServer&&) noexcept = default;
FakeModelServer& FakeModelServer::operator=(FakeModelServer&&) noexcept = default;
// Destroying the Impl runs its shutdown(), which joins all threads, so a held stream does not
// outlive the server.
FakeModelServer::~FakeModelServer() = default;

std::string FakeModelServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FakeModelServer::base_url() const {
  return url() + "/v1";
}
std::uint16_t FakeModelServer::port() const {
  return impl_->port;
}

void FakeModelServer::enqueue(ModelReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(reply));
}

void FakeModelServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void FakeModelServer::set_default(ModelReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(reply);
}

std::vector<ModelRequest> FakeModelServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<ModelRequest> FakeModelServer::completions() const {
  std::vector<ModelRequest> out;
  // requests() returns a copy, so its elements can be moved out without touching the record.
  for (auto& request : requests()) {
    if (request.method == "POST" && request.target.find("/chat/completions") != std::string::npos) {
      out.push_back(std::move(request));
    }
  }
  return out;
}

bool FakeModelServer::wait_for_completions(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  // Counts completions since the server started, not since this call, and returns at once when
  // enough are already there; false means the time ran out.
  return impl_->changed.wait_until(lock, deadline, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(impl_->recorded, [](const ModelRequest& r) {
             return r.method == "POST" && r.target.find("/chat/completions") != std::string::npos;
           })) >= count;
  });
}

bool FakeModelServer::wait_until_held(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->held > 0; });
}

void FakeModelServer::release() {
  {
    std::lock_guard lock(impl_->mutex);
    // held drops when each stream wakes from its poll, so wait_until_held() can still see a stream
    // that was released a moment ago.
    ++impl_->released_generation;
  }
  impl_->changed.notify_all();
}

std::size_t FakeModelServer::abandoned() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->abandoned;
}

bool FakeModelServer::wait_for_abandoned(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The total since the start, so a test expecting a second abandoned stream passes 2.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->abandoned >= count; });
}

void FakeModelServer::stop() {
  // Does nothing on a moved-from server. The recorded requests stay readable afterwards.
  if (impl_) impl_->shutdown();
}

}  // namespace quorval::testing
