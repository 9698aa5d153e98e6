#pragma once

// Internal faults as reports: while installed, an uncaught exception (or any
// other path into std::terminate) is reported as a fatal event with its
// stack before the process ends as it would have.

namespace keshd::telemetry {

void install_panic_hook();
// Puts back the handler that was there before; nothing when another
// handler has been installed since.
void uninstall_panic_hook();

// Reports the exception being handled (or a bare std::terminate when there
// is none) as a fatal event with the current stack, and waits up to 2 s for
// it to be sent. Does nothing without a bound client.
void report_current_exception();

}  // namespace keshd::telemetry
