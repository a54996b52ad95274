/*
 * Hands each read to GetPrivateProfileStringW and wraps what it leaves in the buffer.
 */
#include "platform/os/IniFile.h"
#include "platform/os/Win.h"

std::u16string TIniFile::ReadString(const std::u16string& Section, const std::u16string& Key,
                                    const std::u16string& Default) const {
  wchar_t buffer[2048];
  const DWORD n = GetPrivateProfileStringW(WideZ(Section), WideZ(Key), WideZ(Default), buffer, 2048,
                                           WideZ(FFileName));
  // n leaves out the terminator: an empty value gives 0.
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
}
