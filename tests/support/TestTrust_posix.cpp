#include <cstdlib>

#include "tests/support/TestTrust.h"

std::string TestFilePath(const std::string& linuxPath) { return linuxPath; }

TTestTrust::TTestTrust() {
  if (!std::getenv("SSL_CERT_FILE")) FFailure = "SSL_CERT_FILE is not set";
}

TTestTrust::~TTestTrust() = default;
