#pragma once
// Who signed a program: the Authenticode signature of an open file, as the system's trust
// provider judges it.
#include <cstdint>
#include <string>

class TFileStream;

// Whether the file open in File carries a valid Authenticode signature whose signer's simple
// display name is exactly Publisher, with no error on any certificate of the signer's chain
// (an untrusted root among them). Reads the file through the stream's own handle, so that what
// is judged is what the stream holds. False with the reason in Error: the trust provider's
// code, CERT_E_* of the first certificate in error, 0x800B0101.. as the provider gives it, or
// kSignerNameMismatch; on a system without the provider always false.
bool IsSignedBy(TFileStream& File, const std::u16string& Publisher, uint32_t& Error);

// The signature is sound but names another signer (TRUST_E_SUBJECT_NOT_TRUSTED).
inline constexpr uint32_t kSignerNameMismatch = 0x800B0004;
