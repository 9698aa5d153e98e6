#pragma once

// `keshd setup`: shows, and by default opens in the browser, the address of
// the setup pages that the running daemon serves on its loopback listener.

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>

#include "core/layout.hpp"

namespace keshd::cli::setup {

struct SetupFiles {
  std::filesystem::path port_file;   // run/keshd.http.port
  std::filesystem::path token_file;  // run/keshd.http.token
};

// The two files in the run folder of the daemon home.
SetupFiles files_in(const Layout& layout);

// "http://127.0.0.1:<port>/v1/setup?access_token=<token>" from the two files
// (each trimmed), or the error text the command prints.
std::expected<std::string, std::string> setup_address(const SetupFiles& files);

// With print_only, prints the address alone; otherwise prints "Opening …"
// and hands the address to the desktop's URL opener (xdg-open).
std::expected<void, std::string> run(const Layout& layout, bool print_only, std::ostream& out,
                                     std::ostream& err);

}  // namespace keshd::cli::setup
