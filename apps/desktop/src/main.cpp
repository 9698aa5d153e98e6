// quorval: the desktop program.
#include <cstdio>

int main() {
  std::fputs("Usage: quorval\n", stderr);
  return 2;
}
