#pragma once
// Read-only access to the registry of the local machine, in the view a 32-bit program sees.
#include <string>

// Opens KeyPath under HKEY_LOCAL_MACHINE for reading only (32-bit view; the key is never
// created). False when it cannot be opened. Otherwise true, with Value the string value
// ValueName (empty when the value is missing or not a string); a REG_EXPAND_SZ value comes
// with its %VARIABLES% expanded, as its readers are meant to take it. Linux has no registry:
// false.
bool ReadLocalMachineString(const std::u16string& KeyPath, const std::u16string& ValueName,
                            std::u16string& Value);
