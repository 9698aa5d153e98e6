/*
 * Switches error reporting on and off for the whole process. init builds a client, publishes it in
 * a mutex-guarded slot and returns a handle that owns the shutdown, while current_client lets
 * other code borrow the client from that slot. Releasing the handle empties the slot, removes the
 * panic hook and closes the client, in that order.
 */
#include "telemetry/telemetry.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/text.hpp"
#include "quorval/types/version.hpp"
#include "telemetry/client.hpp"
#include "telemetry/panic.hpp"

// The DSN built into this program; none unless the build names one.
#ifndef KESHD_SENTRY_DSN
#define KESHD_SENTRY_DSN ""
#endif

namespace keshd::telemetry {
namespace {

std::mutex bound_mutex;
std::shared_ptr<Client> bound_client;

void bind(std::shared_ptr<Client> client) {
  std::lock_guard lock(bound_mutex);
  bound_client = std::move(client);
}

void unbind(const Client* client) {
  std::lock_guard lock(bound_mutex);
  // Clears the slot only while it still holds this client, so dropping an old handle cannot unbind
  // one that a later init has bound.
  if (bound_client.get() == client) bound_client.reset();
}

constexpr std::string_view os_family() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

// KESHD_SENTRY may name the DSN itself; any other value leaves the built-in one.
std::optional<Dsn> configured_dsn() {
  if (const char* value = std::getenv("KESHD_SENTRY")) {
    if (auto dsn = parse_dsn(text::trim(value))) return dsn;
  }
  return parse_dsn(built_in_dsn());
}

}  // namespace

ClientHandle::ClientHandle(std::shared_ptr<Client> client) : client_(std::move(client)) {}

ClientHandle::ClientHandle(ClientHandle&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}

ClientHandle& ClientHandle::operator=(ClientHandle&& other) noexcept {
  if (this != &other) {
    // Shuts down the client held so far; the exchange then leaves the source null, so its
    // destructor does nothing.
    release();
    client_ = std::exchange(other.client_, nullptr);
  }
  return *this;
}

ClientHandle::~ClientHandle() {
  release();
}

void ClientHandle::release() {
  if (!client_) return;
  // Comes before close, so that current_client stops handing out a client that is about to shut
  // down.
  unbind(client_.get());
  uninstall_panic_hook();
  client_->close();
  client_.reset();
}

std::string built_in_dsn() {
  return KESHD_SENTRY_DSN;
}

std::optional<ClientHandle> init(const InitOptions& options) {
  if (const char* value = std::getenv("KESHD_SENTRY"); value != nullptr && std::string_view(value) == "0") {
    return std::nullopt;
  }
  auto client = std::make_shared<Client>(ClientSettings{
      .dsn = configured_dsn(),
      .release = "keshd@" + std::string(quorval::types::kVersion),
      .home = home_text(),
      .tls = options.tls,
  });
  client->set_tag("component", "keshd");
  client->set_tag("os.family", std::string(os_family()));
  // Binds a copy of the pointer, so the slot and the handle share ownership.
  bind(client);
  install_panic_hook();
  return ClientHandle(std::move(client));
}

std::shared_ptr<Client> current_client() {
  std::lock_guard lock(bound_mutex);
  return bound_client;
}

}  // namespace keshd::telemetry
