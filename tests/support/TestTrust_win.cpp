/*
 * Puts the test CA's DER file into the LocalMachine Root store and takes it out again. Both go
 * through SetTestCATrusted, which TTestTrust calls on construction, keeping any failure text, and
 * on destruction.
 */
#include <windows.h>

#include <wincrypt.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/TestTrust.h"

std::string TestFilePath(const std::string& linuxPath) {
  // "/tmp/ca.der" becomes "Z:\tmp\ca.der".
  std::string path = "Z:" + linuxPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string SetTestCATrusted(bool trusted) {
  const char* der = std::getenv("TARVELO_TLS_CA_DER");
  if (!der) return "TARVELO_TLS_CA_DER is not set: run under tests/tls/with-tls-servers";
  std::ifstream file(TestFilePath(der), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A missing file and an empty one both end up here.
  if (bytes.empty()) return "cannot read " + TestFilePath(der);
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) return "cannot open the Root store";
  PCCERT_CONTEXT cert = nullptr;
  BOOL ok = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size()),
      CERT_STORE_ADD_REPLACE_EXISTING, &cert);
  // Removing goes through the store's own copy, which adding with replace hands back;
  // deleting frees it.
  if (ok && !trusted) {
    ok = CertDeleteCertificateFromStore(cert);
  } else if (cert) {
    // Releases only this handle; the certificate stays in the store.
    CertFreeCertificateContext(cert);
  }
  CertCloseStore(store, 0);
  if (!ok) return trusted ? "cannot add the test CA" : "cannot remove the test CA";
  return {};
}

TTestTrust::TTestTrust() { FFailure = SetTestCATrusted(true); }

TTestTrust::~TTestTrust() {
  // An object whose add failed leaves the store alone.
  if (FFailure.empty()) SetTestCATrusted(false);
}
