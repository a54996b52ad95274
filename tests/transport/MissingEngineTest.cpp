// Without a usable TLS engine (no library, or one without the export) the table stays empty
// and TLS fails to start like a failed handshake: Connect is false and the socket closed.
// Built twice, into folders where the engine is missing or is a stand-in without the export.
#include <gtest/gtest.h>

#include "net/transport/FSSockets.h"
#include "net/transport/SSLInterface.h"
#include "tests/support/ScriptServer.h"

namespace {

TEST(MissingEngine, TlsDoesNotStart) {
  TScriptServer server(TScript().Pause(100), 2);
  TFSTCPClient c;
  c.SetHost(u"127.0.0.1");
  c.SetPort(server.PortText());
  c.SetUseSSL(true);
  EXPECT_FALSE(c.Connect());
  EXPECT_FALSE(c.Connected());

  EXPECT_EQ(SSLInterface().Module != nullptr, bool(TARVELO_ENGINE_FILE_PRESENT));
  EXPECT_EQ(SSLInterface().Entry, nullptr);
  EXPECT_EQ(SSLInterface().Table.SessionConnect, nullptr);

  EXPECT_FALSE(c.Connect());  // the same again, without a crash
  c.SetUseSSL(false);
  EXPECT_TRUE(c.Connect());
  EXPECT_EQ(c.SendLn("plain"), 7);
}

}  // namespace
