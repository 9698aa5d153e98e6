#pragma once

// A stand-in for systemctl, first on PATH: it records each call's arguments,
// one call a line, answers is-enabled as told and fails the subcommands it
// is told to fail.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::testing {

using namespace test_files;

class FakeSystemctl {
 public:
  explicit FakeSystemctl(quorval::testing::TempHome& home) : dir_(home.home() / "fake-bin") {
    write_script(dir_ / "systemctl", "echo \"$*\" >> \"" + calls_path().string() +
                                         "\"\n"
                                         "for word in \"$@\"; do\n"
                                         "  [ -e \"" +
                                         dir_.string() +
                                         "/fail-$word\" ] && exit 1\n"
                                         "done\n"
                                         "case \" $* \" in\n"
                                         "  *\" is-enabled \"*) [ -e \"" +
                                         dir_.string() +
                                         "/enabled\" ] || exit 1 ;;\n"
                                         "esac\n"
                                         "exit 0\n");
    const char* path = std::getenv("PATH");
    home.set_env("PATH", dir_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  }

  // What the fake was run with so far, one call a line.
  std::string calls() const { return read_file(calls_path()); }
  void set_enabled(bool enabled) const {
    if (enabled) {
      write_file(dir_ / "enabled", "");
    } else {
      std::filesystem::remove(dir_ / "enabled");
    }
  }
  void fail(const std::string& subcommand) const { write_file(dir_ / ("fail-" + subcommand), ""); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path calls_path() const { return dir_ / "calls.log"; }
  std::filesystem::path dir_;
};

}  // namespace keshd::testing
