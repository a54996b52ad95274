#include <windows.h>

#include <wincrypt.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/TestTrust.h"

std::string TestFilePath(const std::string& linuxPath) {
  std::string path = "Z:" + linuxPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

TTestTrust::TTestTrust() {
  const char* der = std::getenv("TARVELO_TLS_CA_DER");
  if (!der) {
    FFailure = "TARVELO_TLS_CA_DER is not set: run under tests/tls/with-tls-servers";
    return;
  }
  std::ifstream file(TestFilePath(der), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    FFailure = "cannot read " + TestFilePath(der);
    return;
  }
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) {
    FFailure = "cannot open the Root store";
    return;
  }
  PCCERT_CONTEXT cert = nullptr;
  if (!CertAddEncodedCertificateToStore(
          store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(bytes.data()),
          DWORD(bytes.size()), CERT_STORE_ADD_REPLACE_EXISTING, &cert)) {
    CertCloseStore(store, 0);
    FFailure = "cannot add the test CA to the Root store";
    return;
  }
  FStore = store;
  FCert = cert;
}

TTestTrust::~TTestTrust() {
  // Deleting frees the context too.
  if (FCert) CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(FCert));
  if (FStore) CertCloseStore(static_cast<HCERTSTORE>(FStore), 0);
}
