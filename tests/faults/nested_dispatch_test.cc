// Defects the fault table found, each shown on its own: the smallest scenario that
// brings the fault about, so that it cannot come back unnoticed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>

#include <string>
#include <vector>

#include "platform/net.h"
#include "runtime/address_helpers.h"
#include "runtime/library.h"
#include "support/scripted_proxy.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

// Two proxy notifications queued together: the socket's handler lets pending messages
// run first, so the second (a failure that closes the connection) is handled inside the
// first. The first must then leave the closed socket alone; it used to set the
// connection time-out mark again, which stayed on the window after the close and would
// keep the next connection's time-out from ever firing.
using NestedProxyNotification = SocketTest;

TEST_F(NestedProxyNotification, ClosedInsideAnEarlierOneLeavesNoMark) {
  // The proxy takes the method request and then says nothing.
  ScriptedProxy proxy({Expect(3)});
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->UseSOCKS(kTrue);
  socket->SOCKSHost(u"127.0.0.1");
  socket->SOCKSPort(proxy.port());
  socket->SOCKSProtocol(SOCKS_V5);
  ASSERT_EQ(socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return socket->State() == SOCKS_Connected; }));
  ASSERT_TRUE(PumpUntil([&] { return proxy.done(); }));
  const int32_t handle = socket->SocketHandle();

  Window().Post(WM_SOCKSEVENT, handle, MakeSelectParam(static_cast<int32_t>(FD_WRITE), 0));
  Window().Post(WM_SOCKSEVENT, handle, MakeSelectParam(static_cast<int32_t>(FD_CLOSE), 10055));
  Window().PumpPending();

  EXPECT_THAT(events.Of("Error"), testing::ElementsAre("Error 10055 No buffer space available"));
  EXPECT_EQ(socket->State(), Sck_Closed);
  EXPECT_EQ(PropKeys(), std::vector<std::string>{}) << "no mark of the closed connection";
}

}  // namespace
}  // namespace KorvexLib
