/*
 * Forwards Synchronize to RunOnMainThread, so it blocks until Method has run.
 */
#include "platform/os/MainThread.h"

#include "platform/os/Thread.h"

void TThread::Synchronize(const std::function<void()>& Method) { RunOnMainThread(Method); }
