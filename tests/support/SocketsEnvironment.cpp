// Compiled into every program that uses the test support: Windows Sockets must be started
// before any socket exists, once per process.
#include <gtest/gtest.h>

#include "platform/os/Socket.h"

namespace {

class SocketsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { SocketsStartup(); }
  void TearDown() override { SocketsCleanup(); }
};

const auto* const kSockets = ::testing::AddGlobalTestEnvironment(new SocketsEnvironment);

}  // namespace
