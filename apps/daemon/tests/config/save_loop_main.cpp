// Saves daemon.toml over and over, the two contents of save_loop_contents.hpp
// in turn, until it is killed or has saved `count` times. The crash-safety
// test kills it at random moments.

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/error.hpp"
#include "save_loop_contents.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: config_save_loop <daemon.toml> <count>\n");
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const keshd::config::DaemonConfig contents[2] = {keshd::config::testing::save_loop_content(0),
                                                   keshd::config::testing::save_loop_content(1)};
  // Tells the test that the saves begin now, however long start-up took.
  std::printf("saving\n");
  std::fflush(stdout);
  for (long i = 0; i < count; ++i) {
    if (auto saved = contents[i % 2].save(path); !saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
