#pragma once
// Encodings shared by the HTTP client and the proxy negotiation.
#include <string>
#include <string_view>

// Form-style percent-encoding of a name or value. Letters, digits and ! $ ' ( ) * - . @ _
// stay, a space becomes "+", every other byte becomes "%XX" (upper-case hex). The result
// ends where the input has its first byte 0.
std::string FormEncode(std::string_view bytes);

// Escapes & < > and the double quote for a form field name; stops at the first character 0.
std::u16string HtmlEscape(std::u16string_view text);

// Base64 (RFC 4648) of the text in the system code page, never broken into lines; NoPadding
// drops the trailing "=".
std::u16string Base64Encode(std::u16string_view text, bool NoPadding);

// The part of S before the first Delimiter (exact comparison), or all of S when there is none.
// With Delete, S becomes what follows the delimiter (empty when there was none).
std::u16string FetchToken(std::u16string& S, std::u16string_view Delimiter, bool Delete);
