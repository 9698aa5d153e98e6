// quorval-introspect: an MCP server over standard input and output.
#include <cstdio>

int main() {
  std::fputs("Usage: quorval-introspect\n", stderr);
  return 2;
}
