#include "runtime/pi_rpc/process/bwrap_command.hpp"

#include <system_error>

#include "quorval/binpath/search.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;

// The top-level folders that merged-/usr systems keep as links into /usr.
constexpr const char* kRootSystemFolders[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32"};

class Args {
 public:
  explicit Args(std::string program) { args_.push_back(std::move(program)); }

  void flag(const char* name) { args_.emplace_back(name); }
  void one(const char* name, const fs::path& path) {
    args_.emplace_back(name);
    args_.push_back(path.native());
  }
  // The same path outside and inside.
  void same(const char* name, const fs::path& path) {
    args_.emplace_back(name);
    args_.push_back(path.native());
    args_.push_back(path.native());
  }
  void symlink(const fs::path& target, const fs::path& at) {
    args_.emplace_back("--symlink");
    args_.push_back(target.native());
    args_.push_back(at.native());
  }
  std::vector<std::string> take() { return std::move(args_); }

 private:
  std::vector<std::string> args_;
};

std::string bwrap_program() {
  auto found = quorval::binpath::find_in_path("bwrap", std::nullopt);
  return found ? found->native() : std::string("bwrap");
}

// /bin, /lib... as the system has them: a link is recreated, a folder bound.
void system_folders(Args& args) {
  args.same("--ro-bind", "/usr");
  for (const char* name : kRootSystemFolders) {
    const fs::path path = fs::path("/") / name;
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error) continue;
    if (fs::is_symlink(status)) {
      auto target = fs::read_symlink(path, error);
      if (!error) args.symlink(target, path);
    } else if (fs::is_directory(status)) {
      args.same("--ro-bind", path);
    }
  }
  args.same("--ro-bind", "/etc");
  if (auto resolver = resolver_folder("/etc/resolv.conf")) args.same("--ro-bind-try", *resolver);
  args.one("--dev", "/dev");
  args.one("--proc", "/proc");
}

}  // namespace

std::optional<fs::path> resolver_folder(const fs::path& resolv_conf) {
  std::error_code error;
  const fs::path resolved = fs::canonical(resolv_conf, error);
  if (error) return std::nullopt;
  for (const char* inside : {"/etc/", "/usr/"}) {
    if (resolved.native().starts_with(inside)) return std::nullopt;
  }
  return resolved.parent_path();
}

std::vector<std::string> bwrap_command(const SandboxPlaces& places) {
  Args args(bwrap_program());
  // A pid namespace gives the sandbox a /proc of its own (the daemon's and
  // the user's other processes stay out of sight). No new session: the
  // host's process group must still reach everything inside.
  args.flag("--unshare-pid");
  args.one("--cap-drop", "ALL");

  system_folders(args);
  args.one("--tmpfs", "/tmp");
  args.same("--ro-bind", places.node_root);

  // Writable places come after the read-only ones, so that a worktree below
  // /usr, say, is writable as the profile allows.
  args.same("--bind", places.worktree);
  args.same("--bind-try", places.session_dir);
  args.same("--bind-try", places.pi_root);
  args.same("--bind-try", places.tmpdir);
  if (places.agent_dir) args.same("--bind", *places.agent_dir);
  args.same("--ro-bind-try", places.introspect_bin);

  // Guards last: they cover whatever the binds above exposed.
  for (const char* name : kReadOnlyPiFolders) {
    args.same("--ro-bind-try", places.pi_root / name);
  }
  args.same("--ro-bind-try", places.pi_root / kPiPackagesFolder);
  args.one("--tmpfs", places.keshd_run);
  args.same("--bind-try", places.keshd_run / "runtime-context.sock");
  args.one("--remount-ro", places.keshd_run);

  args.one("--remount-ro", "/");
  args.one("--chdir", places.worktree);
  args.flag("--");
  return args.take();
}

}  // namespace keshd::runtime::pi_rpc::process
