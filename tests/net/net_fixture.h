// What the test bed's tests share: a fixture that makes a NetBed and runs the test's
// thread, and so the library, inside host 0 of it; the one-second tick sent by the test
// once per second of real time where the network itself needs time to pass; and a
// stream of test bytes sent through a library socket and checked where it arrives.
//
// Short sizes by default; KORVEX_NET_FULL=1 (as `make test-net` sets) runs the full ones.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>
#include <korvex/text.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "socks/socks_fixture.h"
#include "support/net_bed.h"
#include "support/net_peers.h"
#include "support/proxies.h"

namespace KorvexLib {

inline bool FullNetRun() {
  const char* full = std::getenv("KORVEX_NET_FULL");
  return full != nullptr && std::string(full) == "1";
}

inline std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Plays the tick's timer: one tick per second of real time that has passed.
class RealTimeTicks {
 public:
  RealTimeTicks() : next_(MonotonicMs() + 1000) {}
  void Poll() {
    if (MonotonicMs() < next_) return;
    next_ += 1000;
    ++sent_;
    TickAndRun();
  }
  int sent() const { return sent_; }

 private:
  uint64_t next_;
  int sent_ = 0;
};

// Pumps the thread's loop, ticking once a real second, until `done` or `limit_ms`.
inline bool PumpTicking(RealTimeTicks& ticks, const std::function<bool()>& done, int limit_ms) {
  const uint64_t until = MonotonicMs() + static_cast<uint64_t>(limit_ms);
  while (!done()) {
    if (MonotonicMs() >= until) return false;
    PumpOnce(20);
    ticks.Poll();
  }
  return true;
}

// Checks the test stream as DataRead delivers it: the sizes, the bytes and their order.
struct StreamCheck {
  uint64_t received = 0;
  uint64_t checksum = kFnvBasis;
  int64_t first_wrong = -1;
  int reads = 0;

  void Attach(RecordedClient& client) {
    client.socket->Events().DataRead = [this](int32_t n, kxSocketReadDataEnum, intptr_t,
                                              SafeArray& array, VariantBool) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(array.bytes().data());
      const auto length = static_cast<uint64_t>(n);
      // The size an event reports is the size of what it carries.
      if (array.bytes().size() != length && first_wrong < 0) first_wrong = static_cast<int64_t>(received);
      for (uint64_t i = 0; i < length && first_wrong < 0; ++i) {
        if (bytes[i] != StreamByte(received + i)) first_wrong = static_cast<int64_t>(received + i);
      }
      checksum = Fnv1a(checksum, bytes, length);
      received += length;
      ++reads;
    };
  }
};

// Sends `total` bytes of the test stream through a connected library socket as fast as it
// takes them, pumping (and ticking) meanwhile, until sent and `done` holds. The checksum
// of what was sent is kept.
struct StreamSend {
  uint64_t sent = 0;
  uint64_t checksum = kFnvBasis;

  bool Run(RecordedClient& client, uint64_t total, RealTimeTicks& ticks,
           const std::function<bool()>& done, int limit_ms,
           const std::function<void()>& each_round = {}) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::vector<uint8_t> chunk(kChunk);
    bool blocked = false;
    const uint64_t until = MonotonicMs() + static_cast<uint64_t>(limit_ms);
    while (MonotonicMs() < until) {
      if (client.socket->State() != Sck_Connected) return false;
      while (sent < total && (!blocked || client.socket->IsWriteable() != kFalse)) {
        const auto length = static_cast<std::size_t>(std::min<uint64_t>(kChunk, total - sent));
        for (std::size_t i = 0; i < length; ++i) chunk[i] = StreamByte(sent + i);
        const int32_t n =
            client.socket->wsSend(Variant(), SendNormal, chunk.data(), static_cast<int32_t>(length));
        blocked = n <= 0;
        if (blocked) break;
        checksum = Fnv1a(checksum, chunk.data(), static_cast<std::size_t>(n));
        sent += static_cast<uint64_t>(n);
      }
      if (sent == total && done()) return true;
      PumpOnce(5);
      ticks.Poll();
      if (each_round) each_round();
    }
    return false;
  }
};

class NetTest : public SocksTest {
 protected:
  void SetUp() override {
    if (std::string why = NetBed::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    NetBed::RemoveLeftovers();
    SocksTest::SetUp();
    library_ready_ = true;
  }

  void TearDown() override {
    if (library_ready_) SocksTest::TearDown();
    echo_.reset();
    sink_.reset();
    inside_.reset();
    bed_.reset();
  }

  // Makes the bed, enters host 0 with the test's thread and starts the echo and sink
  // services on host 1.
  void MakeBed(const std::vector<NetHostSpec>& hosts) {
    std::string error;
    bed_ = NetBed::Create(hosts, &error);
    ASSERT_TRUE(bed_) << error;
    inside_ = std::make_unique<NetnsScope>(bed_->Namespace(0));
    ASSERT_TRUE(inside_->entered());
    echo_ = std::make_unique<BedStreamPeer>(*bed_, 1, BedStreamPeer::Mode::kEcho);
    sink_ = std::make_unique<BedStreamPeer>(*bed_, 1, BedStreamPeer::Mode::kSink);
    ASSERT_TRUE(echo_->listening() && sink_->listening());
  }

  // The round trip from host 0 to the echo service of `host` (1 unless given), measured
  // now, printed and recorded with the test's result.
  RoundTrip MeasureAndReport(int host = 1, int exchanges = 10) {
    RoundTrip trip = MeasureRoundTrip(*bed_, 0, NetBed::Address(host), kBedEchoPort, exchanges);
    std::printf("[ bed      ] host 0 to %s: %s\n", NetBed::Address(host).c_str(),
                trip.Text().c_str());
    RecordProperty("round_trip_to_" + NetBed::Address(host), trip.Text());
    return trip;
  }

  std::unique_ptr<NetBed> bed_;
  std::unique_ptr<NetnsScope> inside_;
  std::unique_ptr<BedStreamPeer> echo_;
  std::unique_ptr<BedStreamPeer> sink_;

 private:
  bool library_ready_ = false;
};

}  // namespace KorvexLib
