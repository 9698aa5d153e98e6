/*
 * Runs a private mosquitto process on loopback for a test, with an optional TLS listener, an
 * optional login and a WebSocket endpoint. Start-up creates a temp directory, fills it with
 * certificates, password file and config, launches the process on freshly picked ports and, once
 * those take connections, puts a WebSocket bridge in front of the plain TCP port. The state sits
 * in one Impl on the heap, so moving the broker object disturbs neither the process nor its files.
 * Ports, URLs and log can still be read after stop(), because stopping ends the process but keeps
 * the Impl.
 */
#include "quorval/testing/mosquitto_broker.hpp"

#include <pwd.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "files.hpp"
#include "loopback.hpp"
#include "mosquitto_config.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/test_ca.hpp"
#include "temp_dir.hpp"
#include "ws_bridge.hpp"

namespace quorval::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr int kStartAttempts = 5;
constexpr auto kStopGrace = 5s;
constexpr auto kPollInterval = 20ms;

// Why one start-up attempt failed; a port clash is worth another attempt.
struct LaunchFailure {
  // Set only when an exited broker's log names an address in use. A failed spawn or a time-out
  // leaves it false, so neither is tried again.
  bool port_clash = false;
  FixtureError error;
};

// Uses the effective uid, which also owns the files written here, so the account named in the
// config can read the 0600 ones.
std::expected<std::string, FixtureError> current_user_name() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr) return std::unexpected(FixtureError{"no user name for the current uid"});
  return std::string(entry->pw_name);
}

// Copies the CA's files beside the config, so the broker does not depend on
// the TestCa living on.
std::expected<void, FixtureError> copy_tls_files(const TestCa& ca, const fs::path& dir,
                                                 MosquittoConfig& config) {
  config.cert_chain_path = dir / "server.pem";
  config.key_path = dir / "server.key";
  // Each write runs only if the one before it worked, so the value returned is that of the first
  // failure. The config does not name ca.pem; it is there for clients, through ca_path().
  auto written = write_file(dir / "ca.pem", ca.ca_cert_pem(), 0644);
  if (written) written = write_file(config.cert_chain_path, ca.server_chain_pem(), 0644);
  if (written) written = write_file(config.key_path, ca.server_key_pem(), 0600);
  return written;
}

// Started by bare name and so looked up along PATH. A failed spawn arrives as an exception and
// becomes a FixtureError here; a non-zero exit is reported with the tool's output.
std::expected<fs::path, FixtureError> make_password_file(const BrokerUser& user, const fs::path& dir) {
  fs::path file = dir / "passwd";
  RunResult made;
  try {
    made = run({"mosquitto_passwd", "-c", "-b", file.string(), user.username, user.password});
  } catch (const std::exception& e) {
    return std::unexpected(FixtureError{std::string("start mosquitto_passwd: ") + e.what()});
  }
  if (made.exit_code != 0) {
    return std::unexpected(FixtureError{"mosquitto_passwd failed: " + made.out + made.err});
  }
  // Replaces the mode outright, so the file ends up as 0600 whatever mode the tool gave it.
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return std::unexpected(FixtureError{"chmod " + file.string() + ": " + ec.message()});
  return file;
}

bool all_accept(const std::vector<std::uint16_t>& ports) {
  for (std::uint16_t port : ports) {
    if (!accepts_connections(port)) return false;
  }
  return true;
}

// Starts mosquitto and waits until it reports that it runs and every port
// takes connections.
std::expected<Child, LaunchFailure> launch(const fs::path& config_path,
                                           const std::vector<std::uint16_t>& ports,
                                           std::chrono::milliseconds timeout) {
  // Declared outside the try block so that it lives on through the wait. On a failure return after
  // the spawn, its destructor stops the process.
  std::optional<Child> child;
  try {
    child.emplace(Child::spawn({kMosquitto, "-c", config_path.string()}));
  } catch (const std::exception& e) {
    return std::unexpected(LaunchFailure{false, {std::string("start ") + kMosquitto + ": " + e.what()}});
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A broker that cannot bind its port exits by itself, so the exit is looked for first and its
    // log tells a clash from other causes.
    if (!child->running()) {
      // running() has just stored the result, so this returns at once.
      auto ended = child->wait(0ms);
      std::string log = child->err() + child->out();
      bool clash = log.find("Address already in use") != std::string::npos;
      return std::unexpected(
          LaunchFailure{clash,
                        {"mosquitto exited with code " + std::to_string(ended ? ended->exit_code : -1) +
                         " during start-up; its log:\n" + log}});
    }
    // The clock is read before looking, so a broker is never taken as ready
    // after its time ran out (a zero time-out always fails).
    const bool late = std::chrono::steady_clock::now() >= deadline;
    // Both signs are needed, because a port that answers could belong to another process. The
    // config sends the log to stderr, hence err() alone; the ports are probed only once the log
    // line is there.
    if (!late && child->err().find(" running\n") != std::string::npos && all_accept(ports)) {
      return std::move(*child);
    }
    if (late) {
      return std::unexpected(
          LaunchFailure{false,
                        {"mosquitto did not open its listeners within " + std::to_string(timeout.count()) +
                         " ms; its log:\n" + child->err() + child->out()}});
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

// The directory is the first member and so the last destroyed: the config and key files outlast
// the broker that uses them.
struct MosquittoBroker::Impl {
  explicit Impl(TempDir dir) : dir(std::move(dir)) {}
  ~Impl() { stop(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // A second call does nothing: the bridge is already empty and Child::stop returns early once it
  // holds a result.
  void stop() {
    // Clients bridged over WebSocket go first, then the broker itself.
    bridge.reset();
    if (child) child->stop(kStopGrace);
  }

  TempDir dir;
  std::uint16_t tcp_port = 0;
  std::optional<std::uint16_t> tls_port;
  std::uint16_t ws_port = 0;
  std::optional<fs::path> ca_path;
  std::optional<Child> child;  // kept once stopped, for its log
  std::optional<WsBridge> bridge;
};

MosquittoBroker::MosquittoBroker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MosquittoBroker::MosquittoBroker(MosquittoBroker&&) noexcept = default;
// Assigning over a live broker destroys the Impl it held, which stops that process first.
MosquittoBroker& MosquittoBroker::operator=(MosquittoBroker&&) noexcept = default;
MosquittoBroker::~MosquittoBroker() {
  stop();
}

std::expected<MosquittoBroker, FixtureError> MosquittoBroker::start() {
  return start(Options{});
}

// An early return drops impl, and with it the directory and whatever process was already started.
std::expected<MosquittoBroker, FixtureError> MosquittoBroker::start(const Options& options) {
  auto dir = TempDir::create("quorval-mosquitto");
  if (!dir) return std::unexpected(dir.error());
  auto impl = std::make_unique<Impl>(std::move(*dir));
  const fs::path& home = impl->dir.path();

  auto user_name = current_user_name();
  if (!user_name) return std::unexpected(user_name.error());
  MosquittoConfig config{.run_as = *user_name, .log_packets = options.log_packets};
  if (options.tls != nullptr) {
    auto copied = copy_tls_files(*options.tls, home, config);
    if (!copied) return std::unexpected(copied.error());
    impl->ca_path = home / "ca.pem";
  }
  if (options.user) {
    auto password_file = make_password_file(*options.user, home);
    if (!password_file) return std::unexpected(password_file.error());
    config.password_file = *password_file;
  }

  const fs::path config_path = home / "mosquitto.conf";
  // A picked port can be taken by someone else before mosquitto binds it. A clash therefore picks
  // new ports, rewrites the config and launches again; the fifth failure in a row, or one of
  // another kind, is returned to the caller.
  for (int attempt = 1; !impl->child; ++attempt) {
    auto ports = pick_free_ports(options.tls != nullptr ? 2 : 1);
    if (!ports) return std::unexpected(ports.error());
    config.tcp_port = ports->at(0);
    if (options.tls != nullptr) config.tls_port = ports->at(1);
    auto written = write_file(config_path, render_mosquitto_config(config), 0600);
    if (!written) return std::unexpected(written.error());

    auto launched = launch(config_path, *ports, options.start_timeout);
    if (launched) {
      impl->child.emplace(std::move(*launched));
    } else if (!launched.error().port_clash || attempt == kStartAttempts) {
      return std::unexpected(launched.error().error);
    }
  }
  impl->tcp_port = config.tcp_port;
  impl->tls_port = config.tls_port;

  // The bridge connects to the plain port, so it comes after the broker is known to answer. Its
  // clients fall under the same login rules as direct ones.
  auto bridge = WsBridge::start(impl->tcp_port);
  if (!bridge) return std::unexpected(bridge.error());
  impl->ws_port = bridge->port();
  impl->bridge.emplace(std::move(*bridge));
  return MosquittoBroker(std::move(impl));
}

std::string MosquittoBroker::host() const {
  return "127.0.0.1";
}
std::uint16_t MosquittoBroker::tcp_port() const {
  return impl_->tcp_port;
}
std::optional<std::uint16_t> MosquittoBroker::tls_port() const {
  return impl_->tls_port;
}
std::uint16_t MosquittoBroker::ws_port() const {
  return impl_->ws_port;
}

std::string MosquittoBroker::tcp_url() const {
  return "mqtt://" + host() + ":" + std::to_string(tcp_port());
}

std::optional<std::string> MosquittoBroker::tls_url() const {
  if (!impl_->tls_port) return std::nullopt;
  return "mqtts://" + host() + ":" + std::to_string(*impl_->tls_port);
}

std::string MosquittoBroker::ws_url() const {
  // The path has to be one that the bridge accepts, see is_mqtt_path.
  return "ws://" + host() + ":" + std::to_string(ws_port()) + "/mqtt";
}

std::optional<fs::path> MosquittoBroker::ca_path() const {
  return impl_->ca_path;
}

// Standard error comes first and standard output after it, not merged by time. Both are read from
// files that the child object keeps until it is destroyed.
std::string MosquittoBroker::log() const {
  return impl_->child->err() + impl_->child->out();
}

void MosquittoBroker::stop() {
  // impl_ is null once the broker has been moved from, and the destructor still comes through
  // here.
  if (impl_) impl_->stop();
}

}  // namespace quorval::testing
