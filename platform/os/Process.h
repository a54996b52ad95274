#pragma once
// Starting a program and waiting for it, as a silent install needs it.
#include <cstdint>
#include <memory>
#include <string>

enum class TWaitResult { Ended, Running, Failed };

class TProcess {
 public:
  // Starts CommandLine (the program's path first, quoted when it has blanks, then its
  // arguments, split by the Windows rules) with its window hidden, a console of its own,
  // normal priority, no handles inherited, the caller's environment and current folder.
  // nullptr when the process cannot be created, with the system error code in Error.
  static std::unique_ptr<TProcess> Create(const std::u16string& CommandLine, uint32_t& Error);
  // Starts File with Arguments through the shell with the "runas" verb, which asks the user
  // for administrator rights, its window hidden, no prompt of the shell's own on a failure.
  // nullptr with the system error code in Error when it does not start (ERROR_CANCELLED,
  // 1223, when the user declines); on Linux always.
  static std::unique_ptr<TProcess> CreateElevated(const std::u16string& File,
                                                  const std::u16string& Arguments, uint32_t& Error);
  ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  // Waits up to Ms milliseconds for the process to end.
  TWaitResult Wait(uint32_t Ms);
  // The exit code once the process has ended; false before, and when the system cannot
  // tell it.
  bool ExitCode(uint32_t& Code);

 private:
  TProcess() = default;
  intptr_t FHandle = 0;  // process HANDLE on Windows, pid on Linux
  bool FEnded = false;
  bool FExitKnown = false;
  uint32_t FExitCode = 0;
};
