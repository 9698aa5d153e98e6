/*
 * Decides whether the running program is the managed install by resolving two paths, the target of
 * /proc/self/exe and the layout's binary path, and comparing them.
 */
#include "update/managed_binary.hpp"

#include "core/error.hpp"

namespace keshd::update {

namespace fs = std::filesystem;

std::expected<fs::path, std::error_code> running_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  return path;
}

std::expected<fs::path, std::string> managed_binary(const Layout& layout) {
  const fs::path managed = layout.keshd_binary();
  auto running = running_executable();
  if (!running)
    return std::unexpected("cannot resolve the running keshd binary: " + os_error_text(running.error()));

  std::error_code running_error;
  std::error_code managed_error;
  const fs::path running_real = fs::canonical(*running, running_error);
  const fs::path managed_real = fs::canonical(managed, managed_error);
  // Resolving first lets symlinks on either side still match. A path that cannot be resolved, such
  // as a managed file that does not exist, counts as no match and gets the message below. On a
  // match the layout's own spelling is returned, not the resolved one.
  if (!running_error && !managed_error && running_real == managed_real) return managed;
  return std::unexpected("this keshd runs from " + running->string() + ", not the standalone install at " +
                         managed.string() +
                         "; it is updated by whatever installed it (the desktop app, a container image, or a "
                         "source build)");
}

}  // namespace keshd::update
