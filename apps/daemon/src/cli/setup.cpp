/*
 * Builds the setup page's address from the port and token files in the run folder, then prints it
 * or opens it in a browser. `run` does this through `files_in` and `setup_address`, and starts the
 * opener only after the address is known.
 */
#include "cli/setup.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <cerrno>
#include <ostream>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/fileio/read.hpp"

// POSIX leaves this declaration to the program; the opener gets the same environment through it,
// including the variables that name the desktop session.
extern char** environ;

namespace keshd::cli::setup {
namespace {

std::expected<std::string, std::error_code> read_text(const std::filesystem::path& path) {
  auto text = quorval::fileio::read_file(path);
  if (!text) return std::unexpected(text.error().code);
  return std::move(*text);
}

// Runs the platform's URL opener and waits for it; its exit status is not
// examined, only whether it could be started.
std::expected<void, std::error_code> open_url(const std::string& url) {
  // `args` owns the characters that `argv` points to, so it must live until the spawn call
  // returns. The null entry ends the list.
  std::vector<std::string> args = {"xdg-open", url};
  std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
  pid_t pid = -1;
  // `posix_spawnp` returns the error number itself instead of setting `errno`.
  if (int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ); rc != 0) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  int status = 0;
  // Waiting reaps the child, and the retry keeps a signal from ending the wait early.
  quorval::fileio::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  return {};
}

}  // namespace

SetupFiles files_in(const Layout& layout) {
  const auto run = layout.run_dir();
  return {run / "keshd.http.port", run / "keshd.http.token"};
}

std::expected<std::string, std::string> setup_address(const SetupFiles& files) {
  auto port = read_text(files.port_file);
  if (!port) {
    return std::unexpected(
        fmt::format("cannot read {} ({}).\nIs the daemon running? Start it with `keshd start`.",
                    files.port_file.string(), os_error_text(port.error())));
  }
  auto token = read_text(files.token_file);
  if (!token) {
    return std::unexpected(
        fmt::format("cannot read {} ({})", files.token_file.string(), os_error_text(token.error())));
  }
  // Both are inserted as they are: the daemon wrote them and checks the token itself.
  return fmt::format("http://127.0.0.1:{}/v1/setup?access_token={}", text::trim_ascii(*port),
                     text::trim_ascii(*token));
}

std::expected<void, std::string> run(const Layout& layout, bool print_only, std::ostream& out,
                                     std::ostream& err) {
  auto address = setup_address(files_in(layout));
  if (!address) return std::unexpected(address.error());
  if (print_only) {
    out << *address << '\n' << std::flush;
    return {};
  }
  // Printed and flushed before the opener runs, because the failure message points to "the URL
  // above". A failed opener still returns success.
  out << "Opening " << *address << '\n' << std::flush;
  if (auto opened = open_url(*address); !opened) {
    err << "could not open a browser (" << os_error_text(opened.error()) << "); open the URL above manually\n"
        << std::flush;
  }
  return {};
}

}  // namespace keshd::cli::setup
