// trust-test-ca add|remove: puts the test CA named by TARVELO_TLS_CA_DER into the LocalMachine
// "Root" store of the Wine prefix it runs in, or takes it out again, so that a program run in
// between (which has no test code of its own) trusts the test servers.
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/TestTrust.h"

int main(int argc, char** argv) {
  const bool add = argc == 2 && std::strcmp(argv[1], "add") == 0;
  if (argc != 2 || (!add && std::strcmp(argv[1], "remove") != 0)) {
    std::fprintf(stderr, "usage: trust-test-ca add|remove\n");
    return 2;
  }
  const std::string failure = SetTestCATrusted(add);
  if (!failure.empty()) {
    std::fprintf(stderr, "trust-test-ca: %s\n", failure.c_str());
    return 1;
  }
  return 0;
}
