#include "telemetry/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "telemetry/client.hpp"
#include "telemetry/telemetry.hpp"

namespace keshd::telemetry {
namespace {

std::mutex hook_mutex;
std::terminate_handler previous_handler = nullptr;
bool installed = false;
std::atomic<bool> reporting{false};

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::vector<StackFrame> stack_frames() {
  void* addresses[64];
  const int count = ::backtrace(addresses, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(addresses, count), &std::free);
  std::vector<StackFrame> frames;
  // Innermost first from backtrace; the protocol lists the outermost call
  // first. The two innermost frames are the reporting itself.
  for (int i = count - 1; i >= 2; --i) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", addresses[i]);
    frames.push_back({.function = symbols ? symbols.get()[i] : "?", .instruction_addr = address});
  }
  return frames;
}

ExceptionRecord current_exception_record() {
  ExceptionRecord record{.type = "std::terminate"};
  const std::exception_ptr current = std::current_exception();
  if (!current) return record;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    record.type = demangled(typeid(error).name());
    record.value = error.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    record.type = type != nullptr ? demangled(type->name()) : "unknown exception";
  }
  return record;
}

[[noreturn]] void report_then_terminate() {
  std::terminate_handler next = nullptr;
  {
    std::lock_guard lock(hook_mutex);
    next = previous_handler;
  }
  // A fault while reporting a fault must not loop.
  if (!reporting.exchange(true)) report_current_exception();
  if (next != nullptr) next();
  std::abort();
}

}  // namespace

void report_current_exception() {
  auto client = current_client();
  if (!client) return;
  ExceptionRecord record = current_exception_record();
  record.frames = stack_frames();
  Event event;
  event.level = Level::fatal;
  event.exceptions.push_back(std::move(record));
  client->capture_event(std::move(event));
  client->flush(std::chrono::seconds(2));
}

void install_panic_hook() {
  std::lock_guard lock(hook_mutex);
  if (installed) return;
  previous_handler = std::set_terminate(report_then_terminate);
  installed = true;
}

void uninstall_panic_hook() {
  std::lock_guard lock(hook_mutex);
  if (!installed) return;
  if (std::get_terminate() == report_then_terminate) std::set_terminate(previous_handler);
  installed = false;
}

}  // namespace keshd::telemetry
