/*
 * Gathers the brand name from the environment, the machine's host name and the host facts into a
 * new PromptSetting on each call.
 */
#include "runtime/session_prompt/setting.hpp"

#include "config/host_label.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"

namespace keshd::runtime::session_prompt {

PromptSetting PromptSetting::current() {
  return PromptSetting{quorval::runtime_env::storage_namespace::brand_display_name_from_env(),
                       config::daemon_machine_hostname(), host_facts::host_facts()};
}

}  // namespace keshd::runtime::session_prompt
