#pragma once

// `keshd doctor`: whether the programs the daemon needs are installed and
// recent enough, as one JSON document on standard output. Reads no
// configuration and needs no running daemon.

#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include "core/layout.hpp"
#include "quorval/records/describe.hpp"
#include "toolchain/node_install.hpp"
#include "toolchain/status.hpp"

namespace keshd::cli::doctor {

struct KeshdStatus {
  bool present = false;
  std::optional<std::string> installed_version;
  std::string bundled_version;  // the running program's version
  std::optional<std::string> path;
  bool satisfied = false;

  static constexpr auto describe() {
    using R = KeshdStatus;
    namespace r = quorval::records;
    return r::record("KeshdStatus", r::field("present", &R::present),
                     r::field("installedVersion", &R::installed_version),
                     r::field("bundledVersion", &R::bundled_version), r::field("path", &R::path),
                     r::field("satisfied", &R::satisfied));
  }
};

struct ComponentStatus {
  bool present = false;
  std::optional<std::string> version;
  std::optional<std::string> path;

  static constexpr auto describe() {
    using R = ComponentStatus;
    namespace r = quorval::records;
    return r::record("ComponentStatus", r::field("present", &R::present), r::field("version", &R::version),
                     r::field("path", &R::path));
  }
};

struct DoctorReport {
  KeshdStatus keshd;
  keshd::toolchain::NodeStatus node;
  keshd::toolchain::PiStatus pi;
  ComponentStatus git;

  static constexpr auto describe() {
    using R = DoctorReport;
    namespace r = quorval::records;
    return r::record("DoctorReport", r::field("keshd", &R::keshd), r::field("node", &R::node),
                     r::field("pi", &R::pi), r::field("git", &R::git));
  }
};

// `git --version`: its first output line, trimmed, when it runs and succeeds.
ComponentStatus git_status();
// This program itself; the standalone install <keshd home>/bin/keshd when
// the running program's path cannot be determined.
KeshdStatus keshd_status(const Layout& layout);
// The standalone install, run with --version: its first word that reads as
// a version, which must be at least this program's.
KeshdStatus standalone_keshd_status(const Layout& layout);

// Never fails: a probe that fails only sets fields to false or null.
DoctorReport report(const Layout& layout);

// The report as JSON indented by two spaces, with a final line break.
std::string render(const DoctorReport& report);

// Prints the report on `out`; the command succeeds whatever it says.
std::expected<void, std::string> run(const Layout& layout, std::ostream& out);

}  // namespace keshd::cli::doctor
