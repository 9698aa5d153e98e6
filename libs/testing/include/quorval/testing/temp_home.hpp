#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quorval::testing {

// A throw-away home directory for one test. While it lives, HOME, KESHD_HOME,
// the XDG directories and TMPDIR point inside it and the brand variables are
// unset, so nothing a test runs can reach the real home (CI runs as root).
// Everything is restored and the directory removed on destruction.
class TempHome {
 public:
  struct Options {
    // Point KESHD_HOME at <home>/.keshd; off to test the default lookup.
    bool set_keshd_home = true;
  };

  TempHome();
  explicit TempHome(Options options);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  // <home>/.keshd, whether or not KESHD_HOME was set.
  std::filesystem::path keshd_home() const { return home_ / ".keshd"; }

  // Sets (or, with nullopt, unsets) a variable for the rest of the test;
  // the previous value comes back on destruction.
  void set_env(const std::string& name, std::optional<std::string> value);

 private:
  void remember(const std::string& name);

  std::filesystem::path root_;
  std::filesystem::path home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quorval::testing
