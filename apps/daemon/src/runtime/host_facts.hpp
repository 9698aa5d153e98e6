#pragma once

// The small description of this machine that agents get in the app block of
// their session prompt and that the apps API reads for build planning:
//   {"os":..., "arch":..., "docker":bool, "buildShell":"sh -c",
//    "buildTools":{"pnpm":bool,"python3":bool,"go":bool,"java":bool,"docker":bool}}
// os and arch are this build's platform names ("linux", "x86_64" or
// "aarch64"); a tool counts as available when it is found on the search
// path. Computed afresh on every call.

#include <string>
#include <string_view>

#include "quorval/records/describe.hpp"

namespace keshd::runtime::host_facts {

struct BuildTools {
  bool pnpm = false;
  bool python3 = false;
  bool go = false;
  bool java = false;
  bool docker = false;

  bool operator==(const BuildTools&) const = default;

  static constexpr auto describe() {
    using R = BuildTools;
    namespace rec = quorval::records;
    return rec::record("BuildTools", rec::field("pnpm", &R::pnpm), rec::field("python3", &R::python3),
                       rec::field("go", &R::go), rec::field("java", &R::java),
                       rec::field("docker", &R::docker));
  }
};

struct HostFacts {
  std::string os;
  std::string arch;
  bool docker = false;
  std::string build_shell = "sh -c";
  BuildTools build_tools;

  bool operator==(const HostFacts&) const = default;

  static constexpr auto describe() {
    using R = HostFacts;
    namespace rec = quorval::records;
    return rec::record("HostFacts", rec::field("os", &R::os), rec::field("arch", &R::arch),
                       rec::field("docker", &R::docker), rec::field("buildShell", &R::build_shell),
                       rec::field("buildTools", &R::build_tools));
  }
};

// The facts of this machine now.
HostFacts host_facts();

// The facts as a JSON object text.
std::string host_facts_json();

// True when the program is found on the search path (PATH and the usual
// user tool folders).
bool tool_available(std::string_view program);

}  // namespace keshd::runtime::host_facts
