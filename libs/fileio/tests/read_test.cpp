/*
 * Tests reading a whole file when the path may hold anything: a directory, device, socket, FIFO,
 * link, oversized file or bad UTF-8. A table pairs each kind of path with the content or the error
 * expected, and one loop builds the path, reads it and compares. The FIFO has a test of its own
 * because a wrong read would block. Open and read failures are injected through the fault seam,
 * and the last tests cover text decoding and the wording of errors.
 */
#include "quorval/fileio/read.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "files.hpp"
#include "quorval/fileio/fault.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::fileio {
namespace {

namespace fs = std::filesystem;
using Kind = ReadErrorKind;

class ReadFileTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  fs::path dir_ = home_.home() / "files";
  void SetUp() override { fs::create_directories(dir_); }
};

// What a path holds, and what reading it gives: the content, or an error kind
// with its code.
struct HostileCase {
  std::string name;
  // Gets an emptied folder, puts there what the case needs, and returns the path to read.
  std::function<fs::path(const fs::path& dir)> make;
  ReadOptions options;
  // Set means the read must succeed, even when the string is empty, as for the empty file. Unset
  // means it must fail with the kind and code below.
  std::optional<std::string> content;
  Kind kind = Kind::Io;
  int code = 0;
};

// Uses one fixed name and truncates, so a second call in the same folder replaces the earlier
// content.
fs::path regular(const fs::path& dir, std::string_view bytes) {
  test::write_file(dir / "file", bytes);
  return dir / "file";
}

// Throws if the folder already has a link, so a folder can serve one such case.
fs::path link_to(const fs::path& dir, const fs::path& target) {
  fs::create_symlink(target, dir / "link");
  return dir / "link";
}

fs::path unix_socket(const fs::path& dir) {
  const fs::path path = dir / "socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, and the address starts zeroed, so the path stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Binding is what creates the socket file.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);  // the socket file stays
  return path;
}

// The cap is inclusive: with max_bytes 10, ten bytes are read and eleven are refused. The errors
// depend on what a link leads to when it is followed: a dangling one is NotFound, one to a folder
// IsDirectory, and one to /dev/zero NotRegular, which matters because reading that device would
// not end. With following off, even a link to a good file is refused as Symlink.
std::vector<HostileCase> hostile_cases() {
  return {
      {"regular file", [](auto& d) { return regular(d, "hello\n"); }, {}, "hello\n"},
      {"empty file", [](auto& d) { return regular(d, ""); }, {}, ""},
      {"file at the cap", [](auto& d) { return regular(d, "0123456789"); }, {.max_bytes = 10}, "0123456789"},
      {"file over the cap",
       [](auto& d) { return regular(d, "0123456789!"); },
       {.max_bytes = 10},
       {},
       Kind::TooLarge,
       EFBIG},
      // procfs reports size 0: the cap must hold while reading, too.
      {"growing file over the cap",
       [](auto&) { return fs::path("/proc/self/status"); },
       {.max_bytes = 16},
       {},
       Kind::TooLarge,
       EFBIG},
      {"missing file", [](auto& d) { return d / "absent"; }, {}, {}, Kind::NotFound, ENOENT},
      {"missing folder", [](auto& d) { return d / "absent" / "file"; }, {}, {}, Kind::NotFound, ENOENT},
      {"directory", [](auto& d) { return d; }, {}, {}, Kind::IsDirectory, EISDIR},
      {"character device", [](auto&) { return fs::path("/dev/null"); }, {}, {}, Kind::NotRegular, EINVAL},
      {"unix socket", [](auto& d) { return unix_socket(d); }, {}, {}, Kind::NotRegular, EINVAL},
      {"link to a file, followed",
       [](auto& d) { return link_to(d, regular(d, "via link")); },
       {},
       "via link"},
      {"link to a file, not followed",
       [](auto& d) { return link_to(d, regular(d, "via link")); },
       {.follow_symlink = false},
       {},
       Kind::Symlink,
       ELOOP},
      {"link to a device, followed",
       [](auto& d) { return link_to(d, "/dev/zero"); },
       {},
       {},
       Kind::NotRegular,
       EINVAL},
      {"dangling link", [](auto& d) { return link_to(d, d / "nowhere"); }, {}, {}, Kind::NotFound, ENOENT},
      {"link to a folder", [](auto& d) { return link_to(d, d); }, {}, {}, Kind::IsDirectory, EISDIR},
  };
}

TEST_F(ReadFileTest, HostileFilesAreRefusedWithTheirKind) {
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    // Cases reuse the names file and link, so each starts from an empty folder. A link left by the
    // case before would make create_symlink throw.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path path = c.make(dir_);
    auto read = read_file(path, c.options);
    if (c.content) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, c.kind);
      // Compares the category as well as the number, so the code must be a system one.
      EXPECT_EQ(read.error().code, std::error_code(c.code, std::system_category()));
    }
  }
}

// Reading a FIFO that no one writes to must return, not wait for a writer.
// The read runs in a child so a regression fails the test instead of hanging
// the suite.
TEST_F(ReadFileTest, FifoIsRefusedWithoutBlocking) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports its verdict through the exit status alone. It leaves by _exit so that it
  // neither runs the remaining tests nor the parent's exit handlers.
  if (child == 0) {
    auto read = read_file(fifo);
    ::_exit(!read && read.error().kind == Kind::NotRegular ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // With WNOHANG, waitpid gives 0 while the child still runs, so this polls every 5 ms for up to
  // 30 seconds.
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Still 0 means that the time ran out. The child is killed and then reaped, so it does not
  // outlive the test as a zombie.
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "reading a FIFO blocked";
  }
  // The exit status has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a FIFO was not refused as NotRegular";
}

TEST_F(ReadFileTest, OpenRegularHandsOutTheDescriptorAndStatus) {
  const fs::path path = regular(dir_, "12345");
  auto file = open_regular(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->fd.valid());
  EXPECT_EQ(file->status.st_size, 5);
  // A directory can be opened for reading, so the refusal has to come from a check of its type.
  auto dir = open_regular(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind, Kind::IsDirectory);
}

TEST_F(ReadFileTest, ReadFailuresAreIoErrorsWithTheSystemCode) {
  const fs::path path = regular(dir_, "content");
  for (const fault::Call call : {fault::Call::Open, fault::Call::Read}) {
    // Made anew in each round, so one call is armed at a time. In the Read round the open succeeds
    // and the error comes from the read after it.
    const fault::ScopedFault fault(call, EIO);
    auto read = read_file(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), (ReadError{Kind::Io, std::error_code(EIO, std::system_category())}));
  }
}

// The open refused as for a file without read rights; through the seam, so
// that it holds for root, who reads every file, too.
TEST_F(ReadFileTest, UnreadableFileIsAnIoError) {
  const fs::path path = regular(dir_, "secret");
  const fault::ScopedFault refused(fault::Call::Open, EACCES);
  auto read = read_file(path);
  // Shows that the open went through the seam, so the error below is the planned one.
  EXPECT_TRUE(refused.fired());
  ASSERT_FALSE(read.has_value());
  // A refused open has no kind of its own; the code tells it from other Io errors.
  EXPECT_EQ(read.error().kind, Kind::Io);
  EXPECT_EQ(read.error().code.value(), EACCES);
}

TEST_F(ReadFileTest, TextMustBeWellFormedUtf8) {
  struct Case {
    std::string name;
    std::string bytes;
    bool valid;
  };
  // The valid and invalid cases meet at the borders. F4 8F BF BF is U+10FFFF, the last code point,
  // while F4 90 80 80 would be U+110000. C0 AF and E0 80 AF both spell the slash, 2F, in more
  // bytes than it needs. ED A0 80 would be the surrogate U+D800, and E2 82 lacks its third byte.
  const std::vector<Case> cases = {
      {"ascii", "plain text\n", true},
      {"multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short", "ok \xE2\x82", false},
      {"stray continuation", "\x80", false},
      {"invalid byte", "\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = regular(dir_, c.bytes);
    auto text = read_text(path);
    if (c.valid) {
      ASSERT_TRUE(text.has_value());
      // The bytes come back unchanged, with nothing normalised or replaced.
      EXPECT_EQ(*text, c.bytes);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().kind, Kind::NotUtf8);
      EXPECT_EQ(text.error().code, std::errc::illegal_byte_sequence);
    }
  }
}

TEST(ReadErrorText, SystemErrorsUseTheSystemsWords) {
  const ReadError missing{Kind::NotFound, std::error_code(ENOENT, std::system_category())};
  EXPECT_TRUE(missing.is_system_error());
  EXPECT_EQ(missing.message(), "No such file or directory");
  const ReadError fifo{Kind::NotRegular, std::error_code(EINVAL, std::system_category())};
  // The kind decides, not the code: EINVAL is a system code here too, but its usual words would
  // not say what is wrong with the file, so the kind brings its own text.
  EXPECT_FALSE(fifo.is_system_error());
  EXPECT_EQ(fifo.message(), "not a regular file");
  const ReadError binary{Kind::NotUtf8, std::error_code(EILSEQ, std::system_category())};
  EXPECT_EQ(binary.message(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace quorval::fileio
