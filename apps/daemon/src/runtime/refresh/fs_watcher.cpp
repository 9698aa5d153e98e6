/*
 * Turns inotify events into batches of full paths. A reader thread waits on the inotify descriptor
 * and a stop descriptor, translates each event through the tables of watches and names, and passes
 * the paths to the callback. Arming and disarming change the same tables from other threads, so
 * both sides take the mutex; the callback runs without it. The reader also extends the watches
 * itself when folders appear below a recursive root.
 */
#include "runtime/refresh/fs_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/refresh/watch_targets.hpp"

namespace keshd::runtime::refresh {
namespace {

namespace fs = std::filesystem;

// Events about the watched folder itself, such as IN_DELETE_SELF and IN_MOVE_SELF, carry no entry
// name; handle then reports the folder's own name.
constexpr std::uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string errno_text(int error) {
  return std::system_category().message(error);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// Takes the descriptors out of the guards only once it is being constructed, so a failed
// allocation before that still closes them. The reader thread holds a plain pointer to this
// object, which must therefore outlive the thread.
struct FsWatcher::Impl {
  Impl(Fd& inotify_fd, Fd& stop_fd, Callback callback)
      : inotify(inotify_fd.release()), stop(stop_fd.release()), callback(std::move(callback)) {}

  Fd inotify;
  Fd stop;
  Callback callback;
  std::thread reader;

  std::mutex mutex;
  std::map<fs::path, bool> roots;           // armed name -> recursive; under mutex
  std::map<int, std::set<fs::path>> names;  // watch -> names it is known by; under mutex
  std::map<fs::path, int> watch_of;         // name -> watch; under mutex

  // Under mutex. The root itself follows a link (a team link is one);
  // folders found below it do not.
  std::expected<void, std::string> watch_name(const fs::path& name, bool follow_link) {
    const std::uint32_t mask = kChangeMask | IN_ONLYDIR | (follow_link ? 0u : IN_DONT_FOLLOW);
    const int watch = ::inotify_add_watch(inotify.get(), name.c_str(), mask);
    if (watch < 0) return std::unexpected(errno_text(errno));
    // The kernel returns the same watch number for a directory already watched, even by another
    // path, so one watch can gather several names.
    names[watch].insert(name);
    watch_of[name] = watch;
    return {};
  }

  // Under mutex: watches every folder below `directory`; with `found`, also
  // lists every entry, so a folder created with content already inside
  // reports that content.
  void watch_tree(const fs::path& directory, std::vector<fs::path>* found) {
    std::error_code error;
    fs::recursive_directory_iterator entries(directory, fs::directory_options::skip_permission_denied, error);
    for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
      const fs::directory_entry& entry = *entries;
      if (found) found->push_back(entry.path());
      std::error_code status_error;
      // The folder is watched before the next increment opens it, so an entry created in between
      // is seen as an event, in the listing, or both. Testing the link itself, not its target,
      // keeps linked folders out.
      if (entry.symlink_status(status_error).type() == fs::file_type::directory)
        (void)watch_name(entry.path(), false);
    }
  }

  bool covered(const fs::path& name) const {
    for (const auto& [root, recursive] : roots)
      if (name == root || (recursive && lies_in(name, root))) return true;
    return false;
  }

  // Unlike covered, this leaves out roots armed alone: a folder created directly in one of those
  // is reported but gets no watch.
  bool under_recursive_root(const fs::path& name) const {
    for (const auto& [root, recursive] : roots)
      if (recursive && lies_in(name, root)) return true;
    return false;
  }

  // Under mutex: forgets the names `drop` picks; a watch left without a
  // name is removed from the kernel.
  template <class Drop>
  void forget_names(Drop drop) {
    for (auto watch = names.begin(); watch != names.end();) {
      std::erase_if(watch->second, [&](const fs::path& name) {
        if (!drop(name)) return false;
        // The name may by now belong to a newer watch, as when a folder was replaced by another of
        // the same name; that mapping must survive.
        if (auto found = watch_of.find(name); found != watch_of.end() && found->second == watch->first)
          watch_of.erase(found);
        return true;
      });
      if (watch->second.empty()) {
        (void)::inotify_rm_watch(inotify.get(), watch->first);
        // The kernel later sends IN_IGNORED for a removed watch; watch_gone then finds no entry
        // and returns.
        watch = names.erase(watch);
      } else {
        ++watch;
      }
    }
  }

  // Under mutex: the kernel dropped the watch (its folder went away).
  void watch_gone(int watch) {
    auto found = names.find(watch);
    if (found == names.end()) return;
    for (const fs::path& name : found->second)
      if (auto by_name = watch_of.find(name); by_name != watch_of.end() && by_name->second == watch)
        watch_of.erase(by_name);
    names.erase(found);
  }

  void handle(int watch, std::uint32_t mask, std::string_view entry, std::vector<fs::path>& paths) {
    const std::lock_guard lock(mutex);
    if (mask & IN_IGNORED) {
      watch_gone(watch);
      return;
    }
    auto found = names.find(watch);
    // Events queued before a watch was forgotten can still arrive; they have no name to report.
    if (found == names.end()) return;
    const std::set<fs::path> known = found->second;  // copied: watching below may grow the map
    for (const fs::path& name : known) {
      // If a watch is known as /a/link and /b/real, an entry x gives both /a/link/x and /b/real/x.
      const fs::path path = entry.empty() ? name : name / entry;
      paths.push_back(path);
      if (!(mask & IN_ISDIR) || entry.empty() || !under_recursive_root(path)) continue;
      if (mask & (IN_CREATE | IN_MOVED_TO)) {
        // Watching first and listing second closes the gap in which content could appear unseen;
        // the price is that a path may be listed twice in a batch.
        if (watch_name(path, false)) watch_tree(path, &paths);
      } else if (mask & IN_MOVED_FROM) {
        // The folder lives on elsewhere; its old names no longer hold.
        forget_names([&](const fs::path& other) { return !roots.contains(other) && lies_in(other, path); });
      }
    }
  }

  void run() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    std::array<pollfd, 2> waits{pollfd{inotify.get(), POLLIN, 0}, pollfd{stop.get(), POLLIN, 0}};
    while (true) {
      if (::poll(waits.data(), waits.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the changes, so a stop wins over waiting events. The stop descriptor is
      // never read and thus stays readable.
      if (waits[1].revents != 0) return;
      if (waits[0].revents & (POLLERR | POLLNVAL)) return;
      const ssize_t length = ::read(inotify.get(), buffer.data(), buffer.size());
      if (length <= 0) {
        if (length < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      std::vector<fs::path> paths;
      for (ssize_t at = 0; at < length;) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const char* name = buffer.data() + at + sizeof(inotify_event);
        // Moves on before the overflow test, or its continue would loop on the same event. A
        // 16-byte header with a name field of 16 takes the offset from 0 to 32.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        if (event.mask & IN_Q_OVERFLOW) continue;
        // The name after the header is padded with NULs.
        handle(event.wd, event.mask, std::string_view(name, ::strnlen(name, event.len)), paths);
      }
      if (!paths.empty()) callback(std::move(paths));
    }
  }
};

std::expected<std::unique_ptr<FsWatcher>, std::string> FsWatcher::create(Callback callback) {
  const int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd < 0) return std::unexpected(errno_text(errno));
  Fd inotify_guard(inotify_fd);
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return std::unexpected(errno_text(errno));
  Fd stop_guard(stop_fd);
  auto impl = std::make_unique<Impl>(inotify_guard, stop_guard, std::move(callback));
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->run(); });
  return std::make_unique<FsWatcher>(std::move(impl));
}

FsWatcher::FsWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FsWatcher::~FsWatcher() {
  // Any nonzero value makes the eventfd readable and ends the poll. The destructor must not run on
  // the reader thread, which cannot join itself.
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop.get(), &one, sizeof one);
  if (impl_->reader.joinable()) impl_->reader.join();
}

std::expected<void, std::string> FsWatcher::arm(const fs::path& directory, bool recursive) {
  const std::lock_guard lock(impl_->mutex);
  if (auto watched = impl_->watch_name(directory, true); !watched) return watched;
  // Recorded only after the watch succeeded, so a failed arm leaves the roots as they were.
  impl_->roots[directory] = recursive;
  if (recursive) impl_->watch_tree(directory, nullptr);
  return {};
}

std::expected<void, std::string> FsWatcher::disarm(const fs::path& directory) {
  const std::lock_guard lock(impl_->mutex);
  if (impl_->roots.erase(directory) == 0) return std::unexpected(std::string("not armed"));
  // Names that another root still covers stay. With /a recursive and /a/b armed alone, disarming
  // /a keeps /a/b but drops /a/b/c.
  impl_->forget_names([this](const fs::path& name) { return !impl_->covered(name); });
  return {};
}

}  // namespace keshd::runtime::refresh
