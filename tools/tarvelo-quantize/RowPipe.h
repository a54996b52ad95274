#pragma once
// Rows of a picture handed from one thread to another, in order, through a ring of a few rows,
// and a thread that works on such pipes. tarvelo-quantize decodes, maps and encodes at once
// this way: each stage waits only when the next is behind.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

class TRowPipe {
 public:
  // Rows rows will pass, each of rowBytes bytes; depth (at least 2) of them fit at once.
  TRowPipe(size_t rowBytes, size_t depth, size_t rows)
      : FRowBytes(rowBytes), FDepth(depth), FRing(rowBytes * depth), FLeft(rows) {}

  // Copies a row in; waits while the ring is full. Raises what the other side failed with.
  void Put(const void* row) {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [&] { return FError || FCount < FDepth; });
    if (FError) std::rethrow_exception(FError);
    memcpy(&FRing[((FFirst + FCount) % FDepth) * FRowBytes], row, FRowBytes);
    ++FCount;
    --FLeft;
    // The other side is woken for half a ring at a time (or the last rows), not for each row:
    // a thread switch a row would cost more than the row.
    if (FCount == FDepth / 2 || FLeft == 0) FChanged.notify_all();
  }

  // Copies the next row out; waits while the ring is empty. Raises what the other side failed
  // with.
  void Get(void* row) {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [&] { return FError || FCount > 0; });
    if (FError) std::rethrow_exception(FError);
    memcpy(row, &FRing[FFirst * FRowBytes], FRowBytes);
    FFirst = (FFirst + 1) % FDepth;
    --FCount;
    if (FCount == FDepth / 2) FChanged.notify_all();
  }

  // Ends the pipe: every Put and Get from now on raises the error (the first one given).
  void Fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FError) FError = error;
    FChanged.notify_all();
  }

 private:
  const size_t FRowBytes;
  const size_t FDepth;
  std::vector<uint8_t> FRing;
  size_t FFirst = 0, FCount = 0;
  size_t FLeft;  // rows still to be put
  std::exception_ptr FError;
  std::mutex FLock;
  std::condition_variable FChanged;
};

// Runs a body on a thread of its own. Whatever the body raises ends its pipes, so that the
// thread on the other side stops waiting and raises it too; Join raises it here.
class TPipeWorker {
 public:
  TPipeWorker(std::vector<TRowPipe*> pipes, std::function<void()> body) : FPipes(std::move(pipes)) {
    FThread = std::thread([this, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        FError = std::current_exception();
        for (TRowPipe* pipe : FPipes) pipe->Fail(FError);
      }
    });
  }
  // Leaving early (the calling side failed): the body is stopped at its next Put or Get.
  ~TPipeWorker() {
    if (!FThread.joinable()) return;
    const auto stop = std::make_exception_ptr(std::runtime_error("stopped"));
    for (TRowPipe* pipe : FPipes) pipe->Fail(stop);
    FThread.join();
  }
  TPipeWorker(const TPipeWorker&) = delete;
  TPipeWorker& operator=(const TPipeWorker&) = delete;

  // Waits for the body to end; raises what it raised.
  void Join() {
    FThread.join();
    if (FError) std::rethrow_exception(FError);
  }

 private:
  std::vector<TRowPipe*> FPipes;
  std::exception_ptr FError;
  std::thread FThread;
};
