// keshd: the background daemon and its command line.
#include <cstdio>
#include <string_view>

#include "quorval/types/version.hpp"

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string_view arg = argv[1];
    if (arg == "-V" || arg == "--version") {
      // The precision limits the print to size() characters, so no terminating null is needed.
      std::printf("keshd %.*s\n", static_cast<int>(quorval::types::kVersion.size()),
                  quorval::types::kVersion.data());
      return 0;
    }
  }
  // Any other command line ends here with status 2.
  std::fputs("Usage: keshd <COMMAND>\n", stderr);
  return 2;
}
