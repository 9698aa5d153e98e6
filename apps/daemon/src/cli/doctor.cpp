/*
 * Probes the programs the daemon depends on and prints the findings as one JSON document. report
 * fills a DoctorReport from the git and keshd probes here and the node and pi probes of the
 * toolchain, render turns it into text, and run writes it. A failed probe leaves fields at their
 * defaults, so the only error run returns is a failed write.
 */
#include "cli/doctor.hpp"

#include <sys/stat.h>

#include "core/layout.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "quorval/records/json.hpp"
#include "quorval/runtime_env/version.hpp"
#include "update/channel.hpp"
#include "update/managed_binary.hpp"

namespace keshd::cli {
namespace doctor {
namespace {

namespace fs = std::filesystem;

// The first line of the program's standard output when it runs and exits 0.
std::optional<std::string> first_output_line(const std::vector<std::string>& argv) {
  auto run = platform::run_capturing(argv);
  // A program that cannot be started and one that exits with a nonzero status give the same empty
  // result.
  if (!run || run->status != 0) return std::nullopt;
  return text::lossy_utf8(text::first_line(run->out));
}

}  // namespace

ComponentStatus git_status() {
  ComponentStatus status;
  // The whole trimmed line is kept, such as "git version 2.43.0", not just the number.
  if (auto line = first_output_line({"git", "--version"})) status.version = std::string(text::trim(*line));
  status.present = status.version.has_value();
  return status;
}

KeshdStatus keshd_status(const Layout& layout) {
  KeshdStatus status;
  status.bundled_version = std::string(keshd::update::running_version());
  auto running = keshd::update::running_executable();
  if (!running) return standalone_keshd_status(layout);
  status.present = true;
  // The running program is its own install, so both versions are equal and the requirement is met
  // without a comparison.
  status.installed_version = status.bundled_version;
  status.path = text::path_text(*running);
  status.satisfied = true;
  return status;
}

KeshdStatus standalone_keshd_status(const Layout& layout) {
  KeshdStatus status;
  status.bundled_version = std::string(keshd::update::running_version());
  const fs::path managed = layout.keshd_binary();
  struct stat info {};
  // stat follows symbolic links, so a link whose target is gone counts as not installed.
  if (::stat(managed.c_str(), &info) != 0) return status;
  status.present = true;
  status.path = text::path_text(managed);
  auto line = first_output_line({managed.string(), "--version"});
  // The file exists but gave no version, so it stays present with satisfied false.
  if (!line) return status;
  // For "keshd 0.4.1" the word "keshd" does not parse and is skipped, then "0.4.1" is recorded and
  // compared. The break keeps later words from replacing it.
  for (std::string_view word : text::split_white_space(*line)) {
    if (!quorval::runtime_env::version::parse_semver(word)) continue;
    status.installed_version = std::string(word);
    status.satisfied = quorval::runtime_env::version::version_ge(word, status.bundled_version);
    break;
  }
  return status;
}

DoctorReport report(const Layout& layout) {
  DoctorReport report;
  report.git = git_status();
  report.keshd = keshd_status(layout);
  report.node = toolchain::node_status(layout);
  report.pi = toolchain::pi_status(layout);
  return report;
}

std::string render(const DoctorReport& report) {
  return quorval::records::to_json(report, quorval::records::JsonStyle::pretty) + "\n";
}

std::expected<void, std::string> run(const Layout& layout, std::ostream& out) {
  out << render(report(layout));
  out.flush();
  // Checked after the flush, so errors that show up only when buffered text is written are caught
  // too.
  if (!out) return std::unexpected(std::string("cannot write the doctor report"));
  return {};
}

}  // namespace doctor

}  // namespace keshd::cli
