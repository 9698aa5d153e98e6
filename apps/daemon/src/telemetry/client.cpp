/*
 * Collects tags, masked breadcrumbs and system facts, and merges them into each event before it is
 * queued for sending. The scope mutex guards the merge and the scope's changes, while the privacy
 * and volume hook runs after it is released. Without a DSN no transport is created: tags and
 * breadcrumbs are still collected, but events are dropped, and flush and close succeed at once.
 */
#include "telemetry/client.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include "quorval/transport/tls.hpp"
#include "quorval/types/version.hpp"
#include "telemetry/envelope.hpp"
#include "telemetry/transport.hpp"

namespace keshd::telemetry {
namespace {

std::map<std::string, std::map<std::string, std::string>> system_contexts() {
  std::map<std::string, std::map<std::string, std::string>> contexts;
  utsname system{};
  if (::uname(&system) == 0) {
    contexts["os"] = {{"type", "os"},
                      {"name", system.sysname},
                      {"kernel_version", system.version},
                      {"version", system.release}};
    contexts["device"] = {{"type", "device"}, {"arch", system.machine}};
  }
  return contexts;
}

std::optional<std::string> host_name() {
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it was
  // cut short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace

Client::Client(ClientSettings settings)
    : settings_(std::move(settings)), contexts_(system_contexts()), server_name_(host_name()) {
  if (!settings_.dsn) return;
  transport_ = std::make_unique<DaemonTransport>(TransportSettings{
      .endpoint_url = envelope_url(*settings_.dsn),
      .auth_header = auth_header(*settings_.dsn, "keshd.telemetry/" + std::string(quorval::types::kVersion)),
      .request_timeout = settings_.request_timeout,
      .tls = settings_.tls,
  });
}

// Defined here because the header only declares DaemonTransport, and destroying the unique_ptr
// needs the complete type.
Client::~Client() = default;

void Client::set_tag(std::string key, std::string value) {
  std::lock_guard lock(scope_mutex_);
  tags_[std::move(key)] = std::move(value);
}

void Client::add_breadcrumb(Breadcrumb breadcrumb) {
  // Masked before the lock is taken, so other threads do not wait for it and the unmasked form is
  // never stored.
  Breadcrumb kept = before_breadcrumb(std::move(breadcrumb), settings_.home);
  std::lock_guard lock(scope_mutex_);
  breadcrumbs_.push_back(std::move(kept));
  // A limit of 0 removes the new breadcrumb again and keeps none.
  while (breadcrumbs_.size() > settings_.max_breadcrumbs)
    breadcrumbs_.pop_front();
}

void Client::capture_event(Event event) {
  if (!transport_) return;
  if (event.event_id.empty()) event.event_id = new_event_id();
  event.release = settings_.release;
  event.environment = settings_.environment;
  {
    std::lock_guard lock(scope_mutex_);
    // try_emplace leaves existing keys alone, so the event's own tags win over the client's; the
    // contexts below follow the same rule.
    for (const auto& [key, value] : tags_)
      event.tags.try_emplace(key, value);
    // The collected breadcrumbs go in front of those the event brought along.
    event.breadcrumbs.insert(event.breadcrumbs.begin(), breadcrumbs_.begin(), breadcrumbs_.end());
    for (const auto& [name, fields] : contexts_)
      event.contexts.try_emplace(name, fields);
    if (!event.server_name) event.server_name = server_name_;
  }
  // Must follow the merge, so that the hook also sees the added tags, breadcrumbs and server name.
  // An empty result means the event is dropped.
  auto kept = before_send(std::move(event), settings_.home, limiter_);
  if (!kept) return;
  transport_->send_envelope(Envelope{.dsn = settings_.dsn->text, .event = std::move(*kept)});
}

bool Client::flush(std::chrono::milliseconds timeout) {
  return transport_ ? transport_->flush(timeout) : true;
}

bool Client::close() {
  if (!transport_) return true;
  return transport_->shutdown(settings_.shutdown_timeout);
}

std::size_t Client::pending() const {
  return transport_ ? transport_->pending() : 0;
}

}  // namespace keshd::telemetry
