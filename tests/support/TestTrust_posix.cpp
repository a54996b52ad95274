/*
 * Reports the test CA as trusted whenever SSL_CERT_FILE is set, without opening that file or
 * changing anything.
 */
#include <cstdlib>

#include "tests/support/TestTrust.h"

std::string TestFilePath(const std::string& linuxPath) { return linuxPath; }

std::string SetTestCATrusted(bool) {
  return std::getenv("SSL_CERT_FILE") ? std::string() : "SSL_CERT_FILE is not set";
}

TTestTrust::TTestTrust() { FFailure = SetTestCATrusted(true); }

TTestTrust::~TTestTrust() = default;
