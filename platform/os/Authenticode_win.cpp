#include "platform/os/Authenticode.h"

#include "platform/os/FileStream.h"
#include "platform/os/Win.h"

// clang-format off
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

namespace {

// Neither DLL is one of the system's KnownDLLs: imported, they would be looked for beside the
// program first. They are loaded on the first check, from the system folder only.
struct TTrustCalls {
  decltype(&WinVerifyTrust) Verify = nullptr;
  decltype(&WTHelperProvDataFromStateData) ProvData = nullptr;
  decltype(&WTHelperGetProvSignerFromChain) Signer = nullptr;
  decltype(&WTHelperGetProvCertFromChain) Cert = nullptr;
  decltype(&CertGetNameStringW) NameString = nullptr;
  bool Loaded = false;
};

template <typename T>
void Lookup(HMODULE library, const char* name, T& fn) {
  fn = library ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(library, name)))
               : nullptr;
}

const TTrustCalls& TrustCalls() {
  static const TTrustCalls calls = [] {
    TTrustCalls c;
    const HMODULE wintrust = LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const HMODULE crypt32 = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    Lookup(wintrust, "WinVerifyTrust", c.Verify);
    Lookup(wintrust, "WTHelperProvDataFromStateData", c.ProvData);
    Lookup(wintrust, "WTHelperGetProvSignerFromChain", c.Signer);
    Lookup(wintrust, "WTHelperGetProvCertFromChain", c.Cert);
    Lookup(crypt32, "CertGetNameStringW", c.NameString);
    c.Loaded = c.Verify && c.ProvData && c.Signer && c.Cert && c.NameString;
    return c;
  }();
  return calls;
}

// The signer's name and the chain's first error, from the state of a verification that
// succeeded. Wine reports a signature under an untrusted root as valid overall and puts the
// root's error on its certificate only, so the chain is read either way.
uint32_t CheckSigner(const TTrustCalls& c, HANDLE State, const std::u16string& Publisher) {
  CRYPT_PROVIDER_DATA* data = c.ProvData(State);
  CRYPT_PROVIDER_SGNR* signer = data ? c.Signer(data, 0, FALSE, 0) : nullptr;
  if (!signer || signer->csCertChain == 0) return TRUST_E_NOSIGNATURE;
  if (signer->dwError != 0) return signer->dwError;
  for (DWORD i = 0; i < signer->csCertChain; ++i) {
    const CRYPT_PROVIDER_CERT* cert = c.Cert(signer, i);
    if (!cert || !cert->pCert) return TRUST_E_NOSIGNATURE;
    if (cert->dwError != 0) return cert->dwError;
  }
  PCCERT_CONTEXT leaf = c.Cert(signer, 0)->pCert;
  const DWORD size = c.NameString(leaf, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (size <= 1) return kSignerNameMismatch;
  std::u16string name(size, u'\0');
  c.NameString(leaf, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, Wide(name.data()), size);
  name.resize(size - 1);
  return name == Publisher ? 0 : kSignerNameMismatch;
}

}  // namespace

bool IsSignedBy(TFileStream& File, const std::u16string& Publisher, uint32_t& Error) {
  const TTrustCalls& c = TrustCalls();
  if (!c.Loaded) {
    Error = GetLastError() ? GetLastError() : ERROR_PROC_NOT_FOUND;
    return false;
  }
  // The provider reads through the handle, from wherever the digest left it.
  File.Seek(0, soBeginning);
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = WideZ(File.FileName());
  file.hFile = reinterpret_cast<HANDLE>(File.Handle());
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Offline: no revocation lists are fetched, and nothing else from the network.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG verdict = c.Verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  Error =
      verdict != 0 ? static_cast<uint32_t>(verdict) : CheckSigner(c, data.hWVTStateData, Publisher);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  c.Verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return Error == 0;
}
