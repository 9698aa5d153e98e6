#include "runtime/pi_rpc/process/bwrap_command.hpp"

#include <system_error>

#include "runtime/pi_rpc/process/launch_files.hpp"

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

bool strictly_below(const fs::path& inner, const fs::path& outer) {
  return is_within(inner, outer) && !is_within(outer, inner);
}

struct Place {
  const char* option;
  fs::path path;
};

// The granted places in the order they are bound: read-only ones first, so
// that a worktree below /usr, say, is writable as the profile allows, and
// the pi root before the tool cache folder in it.
std::vector<Place> granted_places(const SandboxPlaces& places) {
  std::vector<Place> out = {
      {"--ro-bind", places.node_root},
      {"--bind", places.worktree},
      {"--bind-try", places.session_dir},
      {"--ro-bind-try", places.pi_root},
  };
  if (places.mcp_tool_cache_dir) out.push_back({"--bind", *places.mcp_tool_cache_dir});
  if (places.agent_dir) out.push_back({"--bind", *places.agent_dir});
  out.push_back({"--ro-bind-try", places.introspect_bin});
  return out;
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

std::vector<std::string> bwrap_command(const fs::path& bwrap, const SandboxPlaces& places) {
  Args args(bwrap.native());
  // A pid namespace gives the sandbox a /proc of its own (the daemon's and
  // the user's other processes stay out of sight). No new session: the
  // host's process group must still reach everything inside.
  args.flag("--unshare-pid");
  args.one("--cap-drop", "ALL");

  system_folders(args);
  args.one("--tmpfs", kSandboxTmpdir);

  // The daemon's home is covered after the places around it are bound and
  // before those inside it are: a worktree that holds the home shows an
  // empty folder there, while the session directory and the pi root still
  // come through.
  const std::vector<Place> granted = granted_places(places);
  for (const Place& place : granted) {
    if (!strictly_below(place.path, places.keshd_home)) args.same(place.option, place.path);
  }
  args.one("--tmpfs", places.keshd_home);
  for (const Place& place : granted) {
    if (strictly_below(place.path, places.keshd_home)) args.same(place.option, place.path);
  }

  // Last: it covers whatever the binds above exposed.
  args.one("--tmpfs", places.keshd_run);
  args.same("--bind-try", places.keshd_run / "runtime-context.sock");
  args.one("--remount-ro", places.keshd_run);
  args.one("--remount-ro", places.keshd_home);

  args.one("--remount-ro", "/");
  args.one("--chdir", places.worktree);
  args.flag("--");
  return args.take();
}

}  // namespace keshd::runtime::pi_rpc::process
