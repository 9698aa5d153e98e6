/*
 * Lets several holders query, kill and read the stderr of one started child at once: child_mutex_
 * covers the handle and the killed flag, tail_mutex_ the kept lines, and no method takes both.
 */
#include "runtime/pi_rpc/process/pi_process.hpp"

#include <utility>

namespace keshd::runtime::pi_rpc::process {

// pid_ is declared before child_, so child.pid() is read before the handle is moved away. A pid of
// 0 or less is stored as no pid.
PiProcess::PiProcess(Init init, platform::PipedChild child)
    : generation_id_(std::move(init.generation_id)),
      fingerprint_(std::move(init.fingerprint)),
      launch_summary_(std::move(init.launch_summary)),
      env_(std::move(init.env)),
      pid_(child.pid() > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(child.pid()))
                           : std::nullopt),
      client_(std::move(init.client)),
      mode_(init.mode),
      child_(std::move(child)) {}

bool PiProcess::is_alive() {
  std::lock_guard lock(child_mutex_);
  return child_.running();
}

void PiProcess::kill() {
  std::lock_guard lock(child_mutex_);
  // Set under the same lock as the signal, so killed() cannot answer false once the signal is out.
  killed_ = true;
  child_.kill();
}

bool PiProcess::killed() const {
  std::lock_guard lock(child_mutex_);
  return killed_;
}

std::string PiProcess::stderr_tail() const {
  std::lock_guard lock(tail_mutex_);
  std::string out;
  for (const auto& line : tail_) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

void PiProcess::push_stderr_line(std::string line) {
  std::lock_guard lock(tail_mutex_);
  if (tail_.size() == kStderrTailLines) tail_.pop_front();
  tail_.push_back(std::move(line));
}

}  // namespace keshd::runtime::pi_rpc::process
