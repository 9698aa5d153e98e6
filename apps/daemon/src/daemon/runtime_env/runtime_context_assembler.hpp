#pragma once

// RuntimeExecutionContextAssembler: how the sessions HTTP adapter asks for
// the execution context of a runtime it starts, given a working directory
// and, optionally, a workspace id. Implemented by ExecutionContextAssembler
// with no parent root, no full-access default and no permission policy.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "runtime/execution_context.hpp"

namespace keshd::daemon::runtime_env {

class RuntimeExecutionContextAssembler {
 public:
  virtual ~RuntimeExecutionContextAssembler() = default;

  // The context, or the assembly's error text.
  virtual boost::asio::awaitable<std::expected<runtime::ExecutionContext, std::string>> assemble(
      std::string working_dir, std::optional<std::string> workspace_id) = 0;
};

}  // namespace keshd::daemon::runtime_env
