// A process for the crash and concurrency tests of the atomic writer.
//
//   fileio_writer alternate <file> <size>   replaces <file> for ever, in turn
//       with <size> bytes of 'a' and <size>/2 bytes of 'b', after printing
//       "writing"; the test kills it at a random moment.
//   fileio_writer count <file> <times>      adds 1 to the number in <file>,
//       <times> times, each a read-modify-write under the lock <file>.lock.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/lock.hpp"
#include "quorval/fileio/read.hpp"

namespace {

namespace fileio = quorval::fileio;

int alternate(const std::string& file, long size) {
  const std::string contents[2] = {std::string(static_cast<std::size_t>(size), 'a'),
                                   std::string(static_cast<std::size_t>(size / 2), 'b')};
  std::printf("writing\n");
  std::fflush(stdout);
  for (unsigned long i = 0;; ++i) {
    if (auto written = fileio::replace_file(file, contents[i % 2]); !written) {
      std::fprintf(stderr, "write failed: %s\n", written.error().message().c_str());
      return 1;
    }
  }
}

int count(const std::string& file, long times) {
  for (long i = 0; i < times; ++i) {
    auto lock = fileio::FileLock::acquire(file + ".lock");
    if (!lock) {
      std::fprintf(stderr, "lock failed: %s\n", lock.error().message().c_str());
      return 1;
    }
    auto text = fileio::read_file(file);
    if (!text) {
      std::fprintf(stderr, "read failed: %s\n", text.error().message().c_str());
      return 1;
    }
    const long value = std::strtol(text->c_str(), nullptr, 10);
    if (auto written = fileio::replace_file(file, std::to_string(value + 1)); !written) {
      std::fprintf(stderr, "write failed: %s\n", written.error().message().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fileio_writer alternate|count <file> <number>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const long number = std::strtol(argv[3], nullptr, 10);
  if (mode == "alternate") return alternate(argv[2], number);
  if (mode == "count") return count(argv[2], number);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
