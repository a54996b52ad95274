#pragma once
// The test CA of a run (made by tests/tls/make-certs, named by TARVELO_TLS_CA_DER) trusted by
// this program's own clients only, for as long as the object lives. On Windows that is the
// LocalMachine "Root" store of the Wine prefix the test runs in; the OpenSSL engine trusts
// the file in SSL_CERT_FILE instead, so on Linux there is nothing to do.
#include <string>

// Wine shows the Linux root as Z:; a Linux path from the test scripts needs that form there.
std::string TestFilePath(const std::string& linuxPath);

// Adds the test CA to this prefix's Root store, or takes it out; empty, or why not.
std::string SetTestCATrusted(bool trusted);

class TTestTrust {
 public:
  TTestTrust();
  ~TTestTrust();
  TTestTrust(const TTestTrust&) = delete;
  TTestTrust& operator=(const TTestTrust&) = delete;
  // Empty when the CA is trusted; otherwise why not.
  const std::string& Failure() const { return FFailure; }

 private:
  std::string FFailure;
};
