// Links that lose packets or go away: a file sent by kxcat over a lossy 20 ms link (and
// through dante) arrives intact; a transfer cut off for five seconds resumes and ends
// intact without any event claiming an error; a connection cut off for good ends by its
// keep-alive probes within the bound their intervals give; and a peer whose host vanishes
// ends the connection with an error once the kernel gives up, without the thread ever
// waiting on it.
#include <fstream>

#include "net/net_fixture.h"
#include "support/subprocess.h"

namespace KorvexLib {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

// Records Closed with its flags, in place of the plain "Closed" line.
void RecordClosedFlags(RecordedClient& client) {
  client.socket->Events().Closed = [&client](const std::u16string&, int32_t, VariantBool remote,
                                            VariantBool grace, VariantBool) {
    client.Record(std::string("Closed remote=") + BoolText(remote) + " grace=" + BoolText(grace));
  };
}

// --- 1 % loss, 20 ms round trip -----------------------------------------------------------

// Writes `size` bytes of the test stream to `path`; their checksum.
uint64_t WriteStreamFile(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t sum = kFnvBasis;
  for (uint64_t done = 0; done < size;) {
    const auto length = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), size - done));
    for (std::size_t i = 0; i < length; ++i) chunk[i] = StreamByte(done + i);
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(length));
    sum = Fnv1a(sum, chunk.data(), length);
    done += length;
  }
  return out.good() ? sum : 0;
}

struct LossyFileCase {
  const char* name;
  bool through_dante;
};

class LossyFile : public NetTest, public testing::WithParamInterface<LossyFileCase> {};

// kxcat runs in host 0, as a user would run it there; the sink on host 1 checks every
// byte. 256 MiB in the full run, 8 MiB otherwise.
TEST_P(LossyFile, SendFileArrivesIntact) {
  const uint64_t size = FullNetRun() ? uint64_t{256} << 20 : uint64_t{8} << 20;
  ASSERT_NO_FATAL_FAILURE(MakeBed({{10, 0}, {}}));
  const RoundTrip trip = MeasureAndReport();
  ASSERT_GT(trip.samples, 0) << bed_->LogText();
  EXPECT_GE(trip.min_ms, 18.0);
  std::string error;
  std::unique_ptr<SystemUser> user;
  if (GetParam().through_dante) {
    user = SystemUser::Create(&error);
    ASSERT_TRUE(user) << error;
    ASSERT_TRUE(StartBedDante(*bed_, 1, user.get(), &error)) << error;
  }
  const std::string file = bed_->folder() + "/stream.bin";
  const uint64_t sum = WriteStreamFile(file, size);
  ASSERT_NE(sum, 0u);
  const std::string share = "numgen random mod 100 < 1";
  ASSERT_TRUE(bed_->Drop(0, share, &error)) << error;
  ASSERT_TRUE(bed_->Drop(1, share, &error)) << error;

  std::vector<std::string> arguments = {"connect", "--send-file", file};
  std::map<std::string, std::string> environment;
  if (GetParam().through_dante) {
    arguments.insert(arguments.end(),
                     {"--socks", NetBed::Address(1) + ":" + std::to_string(kBedSocksPort),
                      "--socks-version", "5", "--socks-user", user->name(),
                      "--socks-password-env", "KXCAT_PW"});
    environment["KXCAT_PW"] = user->password();
  }
  arguments.insert(arguments.end(), {NetBed::Address(1), std::to_string(kBedSinkPort)});
  const uint64_t start = MonotonicMs();
  const ProcessResult run = RunProcess(KXCAT_PATH, arguments, {}, environment,
                                       FullNetRun() ? 900000 : 120000);
  ASSERT_TRUE(PumpUntil([&] { return sink_->finished() > 0; }, 30000))
      << "exit " << run.exit_code << ": " << run.err << bed_->LogText();
  const double seconds = static_cast<double>(MonotonicMs() - start) / 1000.0;
  std::printf("[ bed      ] %llu bytes in %.1f s (%.2f MB/s)\n",
              static_cast<unsigned long long>(size), seconds,
              static_cast<double>(size) / seconds / 1e6);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(sink_->count(), size);
  EXPECT_EQ(sink_->first_wrong(), -1) << "the first byte that differs";
  EXPECT_EQ(sink_->checksum(), sum);
  if (user) {
    EXPECT_EQ(run.err.find(user->password()), std::string::npos);
  }
}

const LossyFileCase kLossyFileCases[] = {{"Direct", false}, {"ThroughDante", true}};
INSTANTIATE_TEST_SUITE_P(Routes, LossyFile, testing::ValuesIn(kLossyFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Partitions -----------------------------------------------------------------------

class Partition : public NetTest {
 protected:
  void Cut() {
    std::string error;
    ASSERT_TRUE(bed_->Drop(0, "", &error)) << error;
    ASSERT_TRUE(bed_->Drop(1, "", &error)) << error;
  }
  void Heal() {
    std::string error;
    ASSERT_TRUE(bed_->Heal(0, &error)) << error;
    ASSERT_TRUE(bed_->Heal(1, &error)) << error;
  }

  // Opens to the echo service and sees one line come back.
  void OpenAndEcho(RecordedClient& client) {
    client.socket->wsOpen(U16(NetBed::Address(1)), kBedEchoPort);
    ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened") || client.Saw("StateChanged 0"); }));
    ASSERT_TRUE(client.Saw("Opened")) << testing::PrintToString(client.events);
    const std::string line = "still there?";
    ASSERT_EQ(client.socket->wsSend(Variant(U16(line))), static_cast<int32_t>(line.size()));
    ASSERT_TRUE(PumpUntil([&] { return client.data.size() >= line.size(); }));
  }
};

// Cut off for five seconds once a quarter has arrived, then healed: the kernel's
// retransmissions carry on, the transfer ends intact, and nothing is reported but the
// close the client asked for.
TEST_F(Partition, FiveSecondsMidTransferThenHealedCompletesIntact) {
  const uint64_t total = FullNetRun() ? uint64_t{128} << 20 : uint64_t{32} << 20;
  ASSERT_NO_FATAL_FAILURE(MakeBed({{10, 0}, {}}));
  const RoundTrip trip = MeasureAndReport();
  ASSERT_GT(trip.samples, 0) << bed_->LogText();
  RecordedClient client;
  RecordClosedFlags(client);
  client.socket->wsOpen(U16(NetBed::Address(1)), kBedSinkPort);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened") || client.Saw("StateChanged 0"); }));
  ASSERT_TRUE(client.Saw("Opened")) << testing::PrintToString(client.events);

  uint64_t cut_at = 0;
  uint64_t arrived_when_healed = 0;
  bool healed = false;
  RealTimeTicks ticks;
  StreamSend send;
  const bool sent = send.Run(
      client, total, ticks, [] { return true; }, FullNetRun() ? 300000 : 120000, [&] {
        if (cut_at == 0 && sink_->progress() >= total / 4) {
          Cut();
          cut_at = MonotonicMs();
        } else if (cut_at != 0 && !healed && MonotonicMs() - cut_at >= 5000) {
          arrived_when_healed = sink_->progress();
          Heal();
          healed = true;
        }
      });
  ASSERT_TRUE(sent) << testing::PrintToString(client.events);
  ASSERT_TRUE(cut_at != 0 && (healed || MonotonicMs() - cut_at < 5000));
  // The cut came before the end: not all had arrived when the link came back (the last
  // bytes may still wait in the kernel once the sending is done).
  if (!healed) {
    ASSERT_TRUE(PumpTicking(ticks, [&] { return MonotonicMs() - cut_at >= 5000; }, 10000));
    arrived_when_healed = sink_->progress();
    Heal();
  }
  EXPECT_LT(arrived_when_healed, total);
  client.socket->wsClose();
  ASSERT_TRUE(PumpUntil([&] { return sink_->finished() > 0; }, 60000)) << bed_->LogText();
  std::printf("[ bed      ] cut at %llu of %llu bytes, %llu arrived when healed\n",
              static_cast<unsigned long long>(total / 4), static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(arrived_when_healed));
  EXPECT_EQ(sink_->count(), total);
  EXPECT_EQ(sink_->first_wrong(), -1) << "the first byte that differs";
  EXPECT_EQ(sink_->checksum(), send.checksum);
  EXPECT_FALSE(sink_->saw_error());
  EXPECT_TRUE(client.errors.empty()) << testing::PrintToString(client.events);
  EXPECT_TRUE(client.Saw("Closed remote=False grace=True"))
      << testing::PrintToString(client.events);
}

// Cut off for good on an idle connection with keep-alive on: the probes go unanswered,
// and the kernel gives up after keepalive_time + probes × interval (2 + 3 × 1 s here).
TEST_F(Partition, ForGoodEndsByKeepAliveWithinItsBound) {
  ASSERT_NO_FATAL_FAILURE(MakeBed({{}, {}}));
  const RoundTrip trip = MeasureAndReport();
  ASSERT_GT(trip.samples, 0) << bed_->LogText();
  std::string error;
  for (const auto& [key, value] : {std::pair<const char*, const char*>{"tcp_keepalive_time", "2"},
                                   {"tcp_keepalive_intvl", "1"},
                                   {"tcp_keepalive_probes", "3"}}) {
    ASSERT_TRUE(bed_->Sysctl(0, std::string("net/ipv4/") + key, value, &error)) << error;
  }
  RecordedClient client;
  RecordClosedFlags(client);
  ASSERT_NO_FATAL_FAILURE(OpenAndEcho(client));
  client.socket->KeepAlive(kTrue);
  ASSERT_NE(client.socket->KeepAlive(), kFalse);
  client.events.clear();
  ASSERT_NO_FATAL_FAILURE(Cut());
  const uint64_t cut_at = MonotonicMs();
  RealTimeTicks ticks;
  const bool ended = PumpTicking(ticks, [&] { return client.Saw("Closed"); }, 15000);
  const uint64_t took = MonotonicMs() - cut_at;
  std::printf("[ bed      ] ended %llu ms after the cut: %s\n", static_cast<unsigned long long>(took),
              testing::PrintToString(client.events).c_str());
  ASSERT_TRUE(ended) << testing::PrintToString(client.events);
  EXPECT_GE(took, 4000u);
  EXPECT_LE(took, 8000u);
  ASSERT_EQ(client.errors.size(), 1u) << testing::PrintToString(client.events);
  EXPECT_THAT(client.errors.front().first, testing::AnyOf(10060, 10054));
  EXPECT_THAT(client.events, testing::Contains("Closed remote=True grace=False"));
  EXPECT_EQ(client.socket->State(), Sck_Closed);
  ExpectNothingLeft();
}

// The peer's host vanishes (its link and namespace deleted) while the client has data on
// the way: the kernel retransmits, gives up after tcp_retries2 (3 here, about 3 s), and
// the connection ends with an error. Meanwhile the thread is never held up: no round of
// its loop takes longer than the wait it asked for, by far.
TEST_F(Partition, PeerHostVanishingEndsTheConnectionWithAnError) {
  ASSERT_NO_FATAL_FAILURE(MakeBed({{}, {}}));
  const RoundTrip trip = MeasureAndReport();
  ASSERT_GT(trip.samples, 0) << bed_->LogText();
  std::string error;
  ASSERT_TRUE(bed_->Sysctl(0, "net/ipv4/tcp_retries2", "3", &error)) << error;
  RecordedClient client;
  RecordClosedFlags(client);
  ASSERT_NO_FATAL_FAILURE(OpenAndEcho(client));
  client.events.clear();
  ASSERT_TRUE(bed_->RemoveHost(1, &error)) << error;
  const std::string line = "anyone?";
  const uint64_t sent_at = MonotonicMs();
  EXPECT_EQ(client.socket->wsSend(Variant(U16(line))), static_cast<int32_t>(line.size()));
  uint64_t longest_round = 0;
  RealTimeTicks ticks;
  const uint64_t until = sent_at + 30000;
  while (!client.Saw("Closed") && MonotonicMs() < until) {
    const uint64_t round = MonotonicMs();
    PumpOnce(20);
    ticks.Poll();
    longest_round = std::max(longest_round, MonotonicMs() - round);
  }
  const uint64_t took = MonotonicMs() - sent_at;
  std::printf("[ bed      ] ended %llu ms after the host vanished (longest round %llu ms): %s\n",
              static_cast<unsigned long long>(took), static_cast<unsigned long long>(longest_round),
              testing::PrintToString(client.events).c_str());
  ASSERT_TRUE(client.Saw("Closed")) << testing::PrintToString(client.events);
  EXPECT_LE(took, 15000u);
  EXPECT_LT(longest_round, 500u);
  ASSERT_EQ(client.errors.size(), 1u) << testing::PrintToString(client.events);
  EXPECT_THAT(client.errors.front().first, testing::AnyOf(10060, 10054, 10065, 10064));
  EXPECT_THAT(client.events, testing::Contains("Closed remote=True grace=False"));
  EXPECT_EQ(client.socket->State(), Sck_Closed);
  ExpectNothingLeft();
}

}  // namespace
}  // namespace KorvexLib
