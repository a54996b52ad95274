#include "platform/os/Authenticode.h"

#include "platform/os/FileStream.h"
#include "platform/os/Win.h"

// clang-format off
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

namespace {

// The signer's name and the chain's first error, from the state of a verification that
// succeeded. Wine reports a signature under an untrusted root as valid overall and puts the
// root's error on its certificate only, so the chain is read either way.
uint32_t CheckSigner(HANDLE State, const std::u16string& Publisher) {
  CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(State);
  CRYPT_PROVIDER_SGNR* signer = data ? WTHelperGetProvSignerFromChain(data, 0, FALSE, 0) : nullptr;
  if (!signer || signer->csCertChain == 0) return TRUST_E_NOSIGNATURE;
  if (signer->dwError != 0) return signer->dwError;
  for (DWORD i = 0; i < signer->csCertChain; ++i) {
    const CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, i);
    if (!cert || !cert->pCert) return TRUST_E_NOSIGNATURE;
    if (cert->dwError != 0) return cert->dwError;
  }
  PCCERT_CONTEXT leaf = WTHelperGetProvCertFromChain(signer, 0)->pCert;
  const DWORD size =
      CertGetNameStringW(leaf, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (size <= 1) return kSignerNameMismatch;
  std::u16string name(size, u'\0');
  CertGetNameStringW(leaf, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, Wide(name.data()), size);
  name.resize(size - 1);
  return name == Publisher ? 0 : kSignerNameMismatch;
}

}  // namespace

bool IsSignedBy(TFileStream& File, const std::u16string& Publisher, uint32_t& Error) {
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
  // In the program wintrust loads on first use (app/CMakeLists.txt); should it not load, the call
  // gives 0 and so does every look at its state, which CheckSigner refuses.
  const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  Error =
      verdict != 0 ? static_cast<uint32_t>(verdict) : CheckSigner(data.hWVTStateData, Publisher);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return Error == 0;
}
