// Stores one of the interface's secrets in the user's secret store as the launcher does
// (link/credentials.h), for the start-up figure of a returning user: the refresh token of a
// signed-in session, read from standard input (never from the command line); or deletes it.
//
//     orvane-bench-credential <name> < secret
//     orvane-bench-credential --delete <name>
//
// Exit status 0 when it is done, 1 with the error on standard error otherwise.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "link/credentials.h"
#include "platform/secrets.h"

int main(int argc, char** argv) {
  const bool remove = argc == 3 && std::string(argv[1]) == "--delete";
  if (argc != 2 && !remove) {
    std::fputs("usage: orvane-bench-credential <name> < secret | orvane-bench-credential --delete <name>\n", stderr);
    return 2;
  }
  auto& store = *orvane::platform::system_secret_store();
  orvane::Status done;
  if (remove) {
    done = orvane::link::delete_credential(store, argv[2]);
  } else {
    std::string secret((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    done = orvane::link::write_credential(store, argv[1], secret);
  }
  if (!done) {
    std::fprintf(stderr, "orvane-bench-credential: %s\n", done.error().display().c_str());
    return 1;
  }
  return 0;
}
