/*
 * Gathers the platform names and a set of tool checks into one record and turns it into JSON on
 * request. Platform names are fixed at compile time where the build target is recognised and come
 * from uname elsewhere. Nothing is cached, so each call repeats the path searches.
 */
#include "runtime/host_facts.hpp"

#include <sys/utsname.h>

#include <optional>

#include "quorval/binpath/search.hpp"
#include "quorval/records/json.hpp"

namespace keshd::runtime::host_facts {
namespace {

std::string os_name() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#else
  struct utsname name {};
  // Here the kernel's own spelling is passed through unchanged, or "unknown" when uname fails.
  return ::uname(&name) == 0 ? std::string(name.sysname) : std::string("unknown");
#endif
}

std::string arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  struct utsname name {};
  return ::uname(&name) == 0 ? std::string(name.machine) : std::string("unknown");
#endif
}

}  // namespace

bool tool_available(std::string_view program) {
  return quorval::binpath::find_in_path(program, std::nullopt).has_value();
}

HostFacts host_facts() {
  HostFacts facts;
  facts.os = os_name();
  facts.arch = arch_name();
  facts.docker = tool_available("docker");
  // Docker is looked up once and copied, so the two docker fields cannot disagree within one
  // answer.
  facts.build_tools = BuildTools{.pnpm = tool_available("pnpm"),
                                 .python3 = tool_available("python3"),
                                 .go = tool_available("go"),
                                 .java = tool_available("java"),
                                 .docker = facts.docker};
  return facts;
}

std::string host_facts_json() {
  return quorval::records::to_json(host_facts());
}

}  // namespace keshd::runtime::host_facts
