// orvane-command-table: writes the description of the command table (shell/command_description.h)
// to the file named by its one argument, or to standard output without one.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "shell/command_description.h"

int main(int argc, char** argv) {
  const std::string text = orvane::shell::command_description();
  if (argc < 2) {
    std::cout << text;
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "orvane-command-table: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
