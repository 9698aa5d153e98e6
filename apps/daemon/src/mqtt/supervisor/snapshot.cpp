/*
 * Keeps the link's status for readers and prints it as JSON. Each change goes through
 * snapshot_update, which takes the exclusive lock and lets apply_change edit the fields and raise
 * the version; read() copies the whole value under a shared lock, and to_json works on such a copy
 * without locking. The caller passes in the time, so the error, retry and ready times set by one
 * change share the same `now`.
 */
#include "mqtt/supervisor/snapshot.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

#include "mqtt/supervisor/error_code.hpp"
#include "mqtt/supervisor/json_text.hpp"

namespace keshd::mqtt::supervisor {
namespace {

// Joins several lambdas into one visitor. There is no catch-all among those used below, so a
// change type without a handler fails to compile.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};

void append_optional_number(std::string& out, const std::optional<std::uint64_t>& value) {
  out += value ? std::to_string(*value) : "null";
}

void append_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

void append_optional_time(std::string& out, const std::optional<TimePoint>& value) {
  if (value) {
    append_json_string(out, format_utc(*value));
  } else {
    out += "null";
  }
}

}  // namespace

std::string format_utc(TimePoint time) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Rounds down, not towards zero, so the fraction is never negative: half a second before the
  // epoch gives second -1 and 500,000,000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  std::int64_t nanos = (since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing, and is left out when
  // zero: 250,000,000 ns prints .250, 1,500,000 ns prints .001500 and 1 ns prints .000000001.
  if (nanos != 0) {
    int digits = 9;
    if (nanos % 1'000'000 == 0) {
      digits = 3;
      nanos /= 1'000'000;
    } else if (nanos % 1'000 == 0) {
      digits = 6;
      nanos /= 1'000;
    }
    // Pads with leading zeros to the chosen width; without them .001500 would read as .1500.
    std::snprintf(buf, sizeof buf, ".%0*lld", digits, static_cast<long long>(nanos));
    out += buf;
  }
  out += 'Z';
  return out;
}

// Writes every key in a fixed order; a value that is not set appears as null rather than being
// left out.
std::string to_json(const MqttSnapshot& s) {
  std::string out = "{\"snapshot_version\":";
  out += std::to_string(s.snapshot_version);
  out += ",\"connected\":";
  out += s.connected ? "true" : "false";
  out += ",\"phase\":";
  append_json_string(out, s.phase);
  out += ",\"worker_generation\":";
  append_optional_number(out, s.worker_generation);
  out += ",\"connection_attempt\":";
  append_optional_number(out, s.connection_attempt);
  out += ",\"ready_generation\":";
  append_optional_number(out, s.ready_generation);
  out += ",\"last_error_code\":";
  append_optional_text(out, s.last_error_code);
  out += ",\"last_error_at\":";
  append_optional_time(out, s.last_error_at);
  out += ",\"last_recovery_reason\":";
  append_optional_text(out, s.last_recovery_reason);
  out += ",\"next_retry_at\":";
  append_optional_time(out, s.next_retry_at);
  out += ",\"last_ready_at\":";
  append_optional_time(out, s.last_ready_at);
  out += '}';
  return out;
}

// Gives 5, 10, 20 and then 30 seconds for failures 1, 2, 3 and 4 or more; 0 counts like 1.
// schedule_restart uses it as well, so the published retry time and the real one follow the same
// steps.
std::chrono::seconds retry_delay(std::uint32_t restart_failures) {
  // Capping the shift at 3 keeps 5 << shift from overflowing at high counts. Failure 4 gives 40,
  // which the next line cuts to 30.
  const std::uint32_t shift = std::min<std::uint32_t>(restart_failures == 0 ? 0 : restart_failures - 1, 3);
  return std::min(std::chrono::seconds(5 << shift), std::chrono::seconds(30));
}

// Does no locking itself. Only GenerationReady sets `connected` to true and fills
// ready_generation.
void apply_change(MqttSnapshot& s, const SnapshotChange& change, TimePoint now) {
  namespace c = change;
  std::visit(Overload{
                 [&](const c::SupervisorStarted&) {
                   s.phase = "Connecting";
                   s.worker_generation = 0;
                   s.ready_generation.reset();
                 },
                 [&](const c::CredentialAttemptStarted&) {
                   s.phase = "AuthRecovering";
                   s.connected = false;
                   s.ready_generation.reset();
                 },
                 [&](const c::CredentialAttemptFailed& f) {
                   s.phase = "Backoff";
                   s.last_error_code = "cloud_auth_failure";
                   s.next_retry_at = now + retry_delay(f.restart_failures);
                 },
                 [&](const c::CredentialAttemptTimedOut& f) {
                   s.phase = "Backoff";
                   s.last_error_code = "cloud_auth_timeout";
                   s.next_retry_at = now + retry_delay(f.restart_failures);
                 },
                 [&](const c::ReplacementWorkerStarted& w) {
                   s.phase = "Connecting";
                   s.connected = false;
                   s.worker_generation = w.worker_generation;
                   s.ready_generation.reset();
                   // The retry has now happened, so its time no longer applies.
                   s.next_retry_at.reset();
                 },
                 [&](const c::WakeGap&) {
                   s.phase = "Recovering";
                   s.connected = false;
                   s.ready_generation.reset();
                   s.last_recovery_reason = "daemon_wake_gap";
                   s.next_retry_at.reset();
                 },
                 [&](const c::SupervisorEnded&) {
                   s.phase = "Stopped";
                   s.connected = false;
                   s.ready_generation.reset();
                 },
                 [&](const c::DurableStoreFenced&) {
                   s.phase = "StorageError";
                   s.connected = false;
                   s.ready_generation.reset();
                   s.last_error_code = "durable_store_corrupt";
                   s.last_error_at = now;
                   s.next_retry_at.reset();
                 },
                 [&](const c::RecoveryAccepted& r) {
                   // A coalesced request keeps the phase already shown; the other fields change
                   // either way.
                   if (!r.coalesced) s.phase = "Recovering";
                   s.connected = false;
                   s.ready_generation.reset();
                   s.last_recovery_reason = r.reason_name;
                   s.next_retry_at.reset();
                 },
                 [&](const c::TransportConnected& t) {
                   s.phase = "TransportConnected";
                   // A transport alone doesn't count as connected: that waits for GenerationReady.
                   s.connected = false;
                   s.worker_generation = t.worker_generation;
                   const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
                   // Starts at 1 and stays at the maximum instead of wrapping. No change resets
                   // it, so it runs on across replacement workers.
                   s.connection_attempt =
                       s.connection_attempt ? (*s.connection_attempt == max ? max : *s.connection_attempt + 1)
                                            : 1;
                   s.ready_generation.reset();
                 },
                 [&](const c::SubscriptionsRestored&) { s.phase = "Restoring"; },
                 [&](const c::GenerationReady& g) {
                   // The last error and recovery reason are kept, so a reader can still see what
                   // went wrong before this generation became ready.
                   s.phase = "Ready";
                   s.connected = true;
                   s.ready_generation = g.generation;
                   s.next_retry_at.reset();
                   s.last_ready_at = now;
                 },
                 [&](const c::TransportLost& l) {
                   s.phase = "Recovering";
                   s.connected = false;
                   s.ready_generation.reset();
                   // Stores the short code, not the raw text: a reason containing "timed out" and
                   // none of the terms tested earlier becomes "network_timeout".
                   s.last_error_code = std::string(mqtt_error_code(l.reason));
                   s.last_error_at = now;
                 },
                 [&](const c::WorkerExited& e) {
                   s.phase = "Backoff";
                   s.connected = false;
                   s.ready_generation.reset();
                   s.last_error_code = std::string(mqtt_error_code(e.reason));
                   s.last_error_at = now;
                   // With restart_failures at 3 this is now plus 20 seconds.
                   s.next_retry_at = now + retry_delay(e.restart_failures);
                 },
             },
             change);
  // Goes up once per change, even if no other field got a new value.
  ++s.snapshot_version;
}

// Returns a copy, so the caller can use it after the lock is released; several readers may copy at
// once.
MqttSnapshot SharedSnapshot::read() const {
  std::shared_lock lock(mutex_);
  return value_;
}

// Holds the lock for the whole change, so no reader sees it half made, such as phase "Ready" with
// `connected` still false.
void snapshot_update(SharedSnapshot& shared, const SnapshotChange& change, TimePoint now) {
  std::unique_lock lock(shared.mutex_);
  apply_change(shared.value_, change, now);
}

}  // namespace keshd::mqtt::supervisor
