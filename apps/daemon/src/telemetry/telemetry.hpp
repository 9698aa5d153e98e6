#pragma once

// Error reporting of `keshd start`: error-level log events go to an outside
// service that speaks the Sentry protocol, with the warnings before them as
// breadcrumbs. Nothing is sent unless a DSN is configured: KESHD_SENTRY
// holding a DSN, else the DSN built into the program (empty by default).
// KESHD_SENTRY=0 switches reporting off. Home paths and secrets are masked
// before anything leaves the machine.
//
// Start-up (after the rotating log is made, before the logger is installed):
//   auto reporting = keshd::telemetry::init();   // keep until start ends
//   sinks.push_back(keshd::telemetry::report_layer());
// Dropping the handle flushes for up to 2 s and closes the client.

#include <memory>
#include <optional>
#include <string>

namespace quorval::transport::tls {
class TlsConfig;
}

namespace keshd::telemetry {

class Client;

// Keeps reporting on while it lives.
class ClientHandle {
 public:
  explicit ClientHandle(std::shared_ptr<Client> client);
  ClientHandle(ClientHandle&& other) noexcept;
  ClientHandle& operator=(ClientHandle&& other) noexcept;
  ClientHandle(const ClientHandle&) = delete;
  ClientHandle& operator=(const ClientHandle&) = delete;
  // Unbinds the client and shuts it down within its shutdown time-out.
  ~ClientHandle();

  Client& client() const { return *client_; }

 private:
  void release();
  std::shared_ptr<Client> client_;
};

struct InitOptions {
  // The roots the sender trusts; the system's when unset.
  std::shared_ptr<const quorval::transport::tls::TlsConfig> tls;
};

// The DSN built into this program; empty unless the build names one.
std::string built_in_dsn();

// Nothing when KESHD_SENTRY is exactly "0". Otherwise binds a client for the
// whole process (release "keshd@<version>", environment "production", tags
// component=keshd and os.family=linux) and reports internal faults (an
// uncaught exception ending the process) as well.
std::optional<ClientHandle> init(const InitOptions& options = {});

// The client that init bound, if any.
std::shared_ptr<Client> current_client();

}  // namespace keshd::telemetry
