#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/os/Process.h"
#include "platform/os/Text.h"

extern char** environ;

namespace {

// The words of a command line as Windows programs split it (CommandLineToArgvW): the program
// is everything up to the next quote when it starts with one, else up to the first blank; in
// the arguments, 2n backslashes before a quote give n and the quote opens or closes a quoted
// part, 2n+1 give n and a literal quote, other backslashes stay as they are, and three quotes
// in a row give one literal quote.
std::vector<std::string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> words;
  size_t i = 0;
  std::u16string word;
  if (i < line.size() && line[i] == u'"') {
    const size_t close = line.find(u'"', i + 1);
    word = line.substr(i + 1, close == std::u16string_view::npos ? close : close - i - 1);
    i = close == std::u16string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != u' ' && line[i] != u'\t') word += line[i++];
  }
  words.push_back(word);
  while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
  word.clear();
  bool inWord = false;
  int quotes = 0;
  size_t backslashes = 0;
  while (i < line.size()) {
    const char16_t c = line[i];
    if ((c == u' ' || c == u'\t') && quotes == 0) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      backslashes = 0;
      ++i;
      continue;
    }
    inWord = true;
    if (c == u'\\') {
      word += c;
      ++backslashes;
      ++i;
      continue;
    }
    if (c == u'"') {
      word.resize(word.size() - backslashes / 2);
      if (backslashes % 2 == 0) {
        ++quotes;
      } else {
        word.back() = u'"';
      }
      backslashes = 0;
      ++i;
      while (i < line.size() && line[i] == u'"') {
        if (++quotes == 3) {
          word += u'"';
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
      continue;
    }
    word += c;
    backslashes = 0;
    ++i;
  }
  if (inWord) words.push_back(word);
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(TextToUtf8(w));
  return out;
}

}  // namespace

std::unique_ptr<TProcess> TProcess::Create(const std::u16string& CommandLine, uint32_t& Error) {
  const std::vector<std::string> words = SplitCommandLine(CommandLine);
  if (words[0].empty()) {
    Error = ENOENT;
    return nullptr;
  }
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // No handles inherited: only the standard three go to the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    Error = static_cast<uint32_t>(error);
    return nullptr;
  }
  Error = 0;
  std::unique_ptr<TProcess> process(new TProcess);
  process->FHandle = pid;
  return process;
}

// The child goes on running; one that has ended already is reaped.
TProcess::~TProcess() {
  if (!FEnded) waitpid(static_cast<pid_t>(FHandle), nullptr, WNOHANG);
}

TWaitResult TProcess::Wait(uint32_t Ms) {
  if (FEnded) return TWaitResult::Ended;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(static_cast<pid_t>(FHandle), &status, WNOHANG);
    if (got < 0 && errno != EINTR) return TWaitResult::Failed;
    if (got > 0) {
      // A signal ends the process as an exception ends a Windows one: with a code of its own.
      FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      FEnded = true;
      FExitKnown = true;
      return TWaitResult::Ended;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return TWaitResult::Running;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(2)));
  }
}

bool TProcess::ExitCode(uint32_t& Code) {
  if (!FEnded && Wait(0) != TWaitResult::Ended) return false;
  if (!FExitKnown) return false;
  Code = FExitCode;
  return true;
}

// No shell elevation here: a setup that needs it cannot be started.
std::unique_ptr<TProcess> TProcess::CreateElevated(const std::u16string&, const std::u16string&,
                                                   uint32_t& Error) {
  Error = ENOTSUP;
  return nullptr;
}
