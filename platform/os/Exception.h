#pragma once
// The base of the exceptions that callers are meant to catch by kind; the message is text.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/os/Text.h"

class Exception : public std::runtime_error {
 public:
  explicit Exception(std::u16string message)
      : std::runtime_error(TextToUtf8(message)), Message(std::move(message)) {}
  std::u16string Message;
};

// A text that does not convert to the value asked for (a number, a port).
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// The system's text for an error code (GetLastError on Windows, errno on Linux).
std::u16string SysErrorMessage(uint32_t code);
