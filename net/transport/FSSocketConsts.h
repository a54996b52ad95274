#pragma once
// The transport's message texts, in one table so that they can be translated together.

inline constexpr const char16_t* sSocksTimeout = u"timeout";
inline constexpr const char16_t* sSocksInvalidMethod = u"Invalid socks authentication method.";
inline constexpr const char16_t* sSocksAuthError = u"Authentication error to socks server.";
inline constexpr const char16_t* sSocksGeneralFailure = u"General SOCKS server failure.";
inline constexpr const char16_t* sSocksNotAllowed = u"Connection not allowed by ruleset.";
inline constexpr const char16_t* sSocksNetworkUnreachable = u"Network unreachable.";
inline constexpr const char16_t* sSocksHostUnreachable = u"Host unreachable.";
inline constexpr const char16_t* sSocksConnectionRefused = u"Connection refused.";
inline constexpr const char16_t* sSocksTtlExpired = u"TTL expired.";
inline constexpr const char16_t* sSocksCommandNotSupported = u"Command not supported.";
inline constexpr const char16_t* sSocksAddressNotSupported = u"Address type not supported.";
inline constexpr const char16_t* sSocksUnknownError = u"Unknown socks error.";
// SOCKS 5 carries each name and the password behind a one-byte length.
inline constexpr const char16_t* sSocksValueTooLong =
    u"Socks user name, password or host name longer than 255 bytes.";

// The message for a SOCKS 5 reply code above 0.
inline const char16_t* SocksReplyMessage(int code) {
  static constexpr const char16_t* kByCode[] = {
      sSocksGeneralFailure,      sSocksNotAllowed,         sSocksNetworkUnreachable,
      sSocksHostUnreachable,     sSocksConnectionRefused,  sSocksTtlExpired,
      sSocksCommandNotSupported, sSocksAddressNotSupported};
  return code >= 1 && code <= 8 ? kByCode[code - 1] : sSocksUnknownError;
}
