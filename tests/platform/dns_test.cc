/*
 * Exercises asynchronous host look-ups by name and by address, and the packing of their results
 * into a caller's fixed-size buffer. A look-up returns a task number at once; its outcome comes
 * later as a window message, which RecordingProc() stores in g_completions while a test pumps the
 * loop. Tests then find the record by task number and read the buffer through ReadEntry(), which
 * checks pointers before following them. Answers come from a dnsmasq server with a known zone,
 * from /etc/hosts, or not at all from a mute UDP socket. The layout tests call LayOutHostEntry()
 * directly, with no window.
 */
#include "platform/dns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/message_window.h"
#include "platform/winsock_codes.h"
#include "support/dnsmasq_server.h"

namespace KorvexLib {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;
using ::testing::UnorderedElementsAreArray;

constexpr uint32_t kLookupMsg = WM_USER + 10;  // the resolver's completion message
// The default EntryBuffer size. With 8-byte pointers, the 100 addresses of many.test need 100 * (8
// + 4) = 1200 bytes for slots and data alone, so they cannot fit here.
constexpr int kResolverBufferBytes = 1040;
// The fill is nonzero, so that stray zero bytes, such as a cleared entry or a list terminator,
// show up as a write.
constexpr std::byte kUntouched{0xAB};

// ---- What the window receives --------------------------------------------------------

struct Completion {
  // One look-up message as the window procedure got it, with the error already taken out of
  // lparam.
  uint32_t msg;
  uint32_t task;
  int error;
};
// Global because the window procedure is a plain function with no object to write to. It is
// emptied in SetUp() and then only grows, so records from earlier steps of a test stay visible to
// later ones.
std::vector<Completion> g_completions;

// The error travels in the high 16 bits of lparam. The cast to unsigned before the shift keeps a
// set top bit from being spread into the result: 0x2AFA0000 gives 0x2AFA, which is 11002.
int32_t RecordingProc(uint32_t /*hwnd*/, uint32_t msg, int32_t wparam, int32_t lparam) {
  if (msg == kLookupMsg) {
    g_completions.push_back({msg, static_cast<uint32_t>(wparam),
                             static_cast<int>(static_cast<uint32_t>(lparam) >> 16)});
  }
  return 0;
}

// Shows duplicates, which CompletionOf() hides by returning the first match.
int CompletionCount(uint32_t task) {
  return static_cast<int>(std::count_if(g_completions.begin(), g_completions.end(),
                                        [task](const Completion& c) { return c.task == task; }));
}

// Gives nullopt while the task has no record yet, which is what the waiting helpers test for.
std::optional<Completion> CompletionOf(uint32_t task) {
  for (const Completion& c : g_completions) {
    if (c.task == task) return c;
  }
  return std::nullopt;
}

// ---- Reading a host entry the way the resolver does, checking every pointer ----------

struct EntryBuffer {
  // The whole buffer is filled before a look-up sees it, so Untouched() can later tell whether a
  // single byte was changed.
  explicit EntryBuffer(int size = kResolverBufferBytes) : bytes(static_cast<std::size_t>(size)) {
    std::fill(bytes.begin(), bytes.end(), kUntouched);
  }
  std::byte* data() { return bytes.data(); }
  int size() const { return static_cast<int>(bytes.size()); }
  bool Untouched() const {
    return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == kUntouched; });
  }
  // std::vector's storage is aligned for any fundamental type, so for HostEntry too.
  std::vector<std::byte> bytes;
};

// The result of a read that stops at the first bad pointer; fields after that point keep their
// defaults, so tests check `problem` before trusting the rest.
struct ParsedEntry {
  std::string problem;  // empty when every pointer and string lies inside the buffer
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> addresses;
  int addrtype = 0;
  int length = 0;
};

// Walks the entry in the order name, aliases, addresses and turns each item into text. The buffer
// must hold at least sizeof(HostEntry) bytes, because the struct is copied out before the first
// bounds check.
ParsedEntry ReadEntry(const EntryBuffer& buffer) {
  ParsedEntry parsed;
  const char* begin = reinterpret_cast<const char*>(buffer.bytes.data());
  const char* end = begin + buffer.bytes.size();
  // Holds when the n bytes starting at p lie wholly within the buffer; a range that ends exactly
  // at `end` is still inside.
  auto inside = [&](const void* p, std::size_t n) {
    auto* c = static_cast<const char*>(p);
    return c >= begin && c + n <= end;
  };
  // Reads a NUL-terminated string whose terminator must be in the buffer too. The search is
  // limited to the bytes left, so unterminated text is reported instead of being read past the
  // end.
  auto text_at = [&](const char* p, std::string* out) {
    if (!inside(p, 1)) return false;
    const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
    if (!nul) return false;
    *out = std::string(p, static_cast<const char*>(nul));
    return true;
  };
  HostEntry entry;
  // Only the struct is copied; the pointers in it still lead into the caller's buffer, which is
  // what the checks below compare them with.
  std::memcpy(&entry, begin, sizeof entry);
  parsed.addrtype = entry.h_addrtype;
  parsed.length = entry.h_length;
  if (!text_at(entry.h_name, &parsed.name)) {
    parsed.problem = "h_name outside the buffer";
    return parsed;
  }
  // The slot itself is checked before it is read. A list without its null terminator would
  // otherwise carry the loop out of the buffer.
  for (char** slot = entry.h_aliases;; ++slot) {
    if (!inside(slot, sizeof *slot)) {
      parsed.problem = "alias list outside the buffer";
      return parsed;
    }
    if (!*slot) break;
    std::string alias;
    if (!text_at(*slot, &alias)) {
      parsed.problem = "alias outside the buffer";
      return parsed;
    }
    parsed.aliases.push_back(alias);
  }
  for (char** slot = entry.h_addr_list;; ++slot) {
    if (!inside(slot, sizeof *slot)) {
      parsed.problem = "address list outside the buffer";
      return parsed;
    }
    if (!*slot) break;
    // The width of an address follows h_length: 16 means IPv6, and other values are read as four
    // bytes. A test that cares about the stored length compares parsed.length itself.
    const bool ipv6 = entry.h_length == 16;
    if (!inside(*slot, ipv6 ? 16 : 4)) {
      parsed.problem = "address outside the buffer";
      return parsed;
    }
    // INET6_ADDRSTRLEN is the longer of the two text limits, so one array serves both families.
    char text[INET6_ADDRSTRLEN];
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, *slot, text, sizeof text);
    parsed.addresses.push_back(text);
  }
  return parsed;
}

std::array<std::byte, 4> AddressBytes(const char* dotted) {
  in_addr in{};
  inet_pton(AF_INET, dotted, &in);
  std::array<std::byte, 4> bytes;
  std::memcpy(bytes.data(), &in, 4);
  return bytes;
}

// ---- Descriptors --------------------------------------------------------------------

std::set<int> OpenDescriptors() {
  // Linux lists one entry per open descriptor of the process in /proc/self/fd, each named by its
  // number.
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  // Reading the directory takes a descriptor as well, which appears in its own listing. It is left
  // out because closedir() ends it before the caller sees the set.
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    // Skips "." and "..", which atoi() would turn into descriptor 0.
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// Compares by number against an earlier snapshot. Helpers that hold a socket, such as
// SilentServer, have to be created before that snapshot or they count as new.
std::vector<int> NewDescriptors(const std::set<int>& before) {
  std::vector<int> added;
  for (int fd : OpenDescriptors()) {
    if (!before.count(fd)) added.push_back(fd);
  }
  return added;
}

// A UDP socket on loopback that takes queries and never answers.
class SilentServer {
 public:
  // The port is left at 0, so the kernel picks a free one and test programs running side by side
  // do not collide. The socket is non-blocking because Drain() reads until nothing is left.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    // Only after bind() is the chosen port known; it is read back here for ServerText().
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string ServerText() const { return "127.0.0.1:" + std::to_string(port_); }
  // Reads whatever arrived; the count of queries seen so far.
  int Drain() {
    // One datagram counts as one query. On an empty queue the non-blocking recv() returns -1 and
    // ends the loop. A datagram longer than the array is cut but still counted.
    char buffer[1500];
    while (recv(fd_, buffer, sizeof buffer, 0) > 0) ++queries_;
    return queries_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  // Grows over the life of the object, so a second Drain() returning the same number means that
  // nothing more arrived in between.
  int queries_ = 0;
};

// ---- Fixtures -----------------------------------------------------------------------

// A message window of our own and a bounded pump; every look-up setting is put back.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Task numbers can recur between tests, and a record left from an earlier one would be taken
    // for this test's completion.
    g_completions.clear();
    window_ = MessageWindow::Create(&RecordingProc);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    // Look-ups are shut down while their window still exists, and the window goes last. The server
    // setting outlives a shutdown, so it has to be reset separately or the next test would inherit
    // it.
    ShutdownLookupsForThread();
    SetLookupServersForThread("");
    SetLookupRetryForTesting(0, 0);
    MessageWindow::DestroyCurrent();
  }

  uint32_t hwnd() const { return window_->handle(); }

  // Starts a look-up without a wait limit of its own; 0 means it was refused. The buffer has to
  // stay alive until the look-up completes, is cancelled or is shut down.
  uint32_t ByName(std::string_view name, EntryBuffer& buffer) {
    return AsyncGetHostByName(hwnd(), kLookupMsg, name, buffer.data(), buffer.size());
  }
  uint32_t ByAddr(const char* dotted, EntryBuffer& buffer) {
    std::array<std::byte, 4> address = AddressBytes(dotted);
    return AsyncGetHostByAddr(hwnd(), kLookupMsg, address.data(), 4, kHostAddressFamilyInet,
                              buffer.data(), buffer.size());
  }

  // Pumps until `done` holds or `limit_ms` passed; bounded in rounds as well.
  bool PumpUntil(const std::function<bool()>& done, int limit_ms = 5000) {
    // A steady clock keeps the limit right when the system time is changed during a test.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // The condition is tested before each round, so nothing is pumped when it already holds. It is
    // tested once more on the way out, so a completion dispatched in the last round still counts.
    for (int round = 0; round < 100000 && !done(); ++round) {
      if (std::chrono::steady_clock::now() >= until) return done();
      window_->PumpOnce(10);
    }
    return done();
  }
  // The condition never holds, so the time runs out. Tests use this to show that nothing arrives.
  void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
  }
  // Returns at once for a task whose record is already there, so several look-ups can be waited
  // for in any order. Gives nullopt if the limit passes first.
  std::optional<Completion> WaitFor(uint32_t task, int limit_ms = 5000) {
    PumpUntil([task] { return CompletionOf(task).has_value(); }, limit_ms);
    return CompletionOf(task);
  }

  // Not owned through this pointer: MessageWindow::DestroyCurrent() ends the window. A test that
  // destroys it early creates another before TearDown() runs.
  MessageWindow* window_ = nullptr;
};

// For a one-digit n the name has 59 characters, or 60 bytes with its NUL, so three of them take
// 180 bytes of text. The first label has 54 characters; DNS allows 63, which limits how much
// longer this text can get.
std::string LongAlias(int n) {
  return "alias-number-" + std::to_string(n) + "-with-a-rather-long-name-to-fill-buffers.test";
}

DnsmasqConfig TestZone() {
  DnsmasqConfig config;
  // v6only.test has an IPv6 address alone, so an IPv4 question finds the name but no data.
  // multi.test has three lines to give one name several addresses.
  config.hosts_lines = {
      "10.0.0.1 alpha.test", "10.0.0.2 multi.test",    "10.0.0.3 multi.test",
      "10.0.0.4 multi.test", "10.0.0.9 official.test", "0.0.0.0 blocked.test",
      "fd00::1 v6only.test",
  };
  // 100 addresses: more than 1040 bytes hold, and more than a UDP answer carries.
  for (int i = 1; i <= 100; ++i) {
    config.hosts_lines.push_back("10.1." + std::to_string(i / 200) + "." +
                                 std::to_string(i % 200 + 1) + " many.test");
  }
  config.cnames = {
      {"www.test", "alpha.test"},   {"deep.test", "www.test"},   {LongAlias(1), LongAlias(2)},
      {LongAlias(2), LongAlias(3)}, {LongAlias(3), "many.test"},
  };
  return config;
}

// The addresses that TestZone() gives many.test, against which a cut list is compared.
std::vector<std::string> ManyAddresses() {
  std::vector<std::string> all;
  for (int i = 1; i <= 100; ++i) {
    all.push_back("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
  }
  return all;
}

// Look-ups against a real dnsmasq serving TestZone(), one server per test program.
class DnsmasqLookupTest : public LookupTest {
 protected:
  // The statics are shared with the derived fixtures, while GoogleTest calls this once for each
  // suite. TearDownTestSuite() drops the server, so the next suite that derives from this class
  // starts a fresh one.
  static void SetUpTestSuite() {
    if (!server_) server_ = DnsmasqServer::Start(TestZone(), &start_error_);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // The base part comes first, since it creates the window. The server set afterwards is taken
    // back by the inherited TearDown().
    LookupTest::SetUp();
    ASSERT_NE(server_, nullptr) << start_error_;
    ASSERT_EQ(SetLookupServersForThread(server_->ServerText()), 0);
  }

  static std::unique_ptr<DnsmasqServer> server_;
  // Kept from the start attempt so that SetUp() can print the reason when no server is there.
  static std::string start_error_;
};
std::unique_ptr<DnsmasqServer> DnsmasqLookupTest::server_;
std::string DnsmasqLookupTest::start_error_;

// ---- Forward look-ups ---------------------------------------------------------------

struct ForwardCase {
  const char* label;
  // A std::string and not a C string, because one case has a NUL inside the name.
  std::string name;
  int error;
  std::string official;
  std::vector<std::string> aliases;    // in order
  std::vector<std::string> addresses;  // in any order
};

const ForwardCase kForwardCases[] = {
    {"ARecord", "alpha.test", 0, "alpha.test", {}, {"10.0.0.1"}},
    // The official name is where the CNAME chain ends; the asked name is the first alias.
    {"Cname", "www.test", 0, "alpha.test", {"www.test"}, {"10.0.0.1"}},
    {"CnameChain", "deep.test", 0, "alpha.test", {"deep.test", "www.test"}, {"10.0.0.1"}},
    {"SeveralAddresses", "multi.test", 0, "multi.test", {}, {"10.0.0.2", "10.0.0.3", "10.0.0.4"}},
    // A blocked name is reported as it is; the socket decides what 0.0.0.0 means.
    {"BlockedAddress", "blocked.test", 0, "blocked.test", {}, {"0.0.0.0"}},
    {"NumericText", "10.1.2.3", 0, "10.1.2.3", {}, {"10.1.2.3"}},
    {"UnknownInLocalDomain", "nope.test", kWsaHostNotFound, "", {}, {}},
    {"OnlyIpv6Address", "v6only.test", kWsaNoData, "", {}, {}},
    {"OutsideServedDomain", "outside.example", kWsaNoRecovery, "", {}, {}},
    {"EmptyLabel", "bad..test", kWsaHostNotFound, "", {}, {}},
    {"EmptyName", "", kWsaHostNotFound, "", {}, {}},
    // Cut at the NUL this would be "alpha", or "alpha.test" with the rest dropped.
    {"NulByte", std::string("alpha.test\0.evil", 16), kWsaHostNotFound, "", {}, {}},
};

class ForwardLookupTest : public DnsmasqLookupTest,
                          public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardLookupTest, CompletesWithEntryInsideBuffer) {
  const ForwardCase& c = GetParam();
  EntryBuffer buffer;
  uint32_t task = ByName(c.name, buffer);
  ASSERT_NE(task, 0u) << WSAGetLastError();
  // The task number travels in the signed 32-bit wparam; up to 0x7FFFFFFF it stays positive there.
  EXPECT_LE(task, 0x7FFFFFFFu);
  // Even an answer c-ares had at hand inside the call arrives later, from the loop.
  EXPECT_THAT(g_completions, IsEmpty());
  std::optional<Completion> done = WaitFor(task);
  ASSERT_TRUE(done.has_value()) << "no completion";
  EXPECT_EQ(done->msg, kLookupMsg);
  EXPECT_EQ(done->error, c.error);
  // A failed look-up has nothing to read: the buffer still holds the fill pattern, which
  // ReadEntry() would report as a bad pointer.
  if (c.error != 0) {
    EXPECT_TRUE(buffer.Untouched()) << "a failed look-up wrote its buffer";
    return;
  }
  ParsedEntry entry = ReadEntry(buffer);
  ASSERT_EQ(entry.problem, "");
  EXPECT_EQ(entry.name, c.official);
  // Aliases are compared in order because the chain fixes it, addresses without order because DNS
  // promises none among the records of one name.
  EXPECT_THAT(entry.aliases, ElementsAreArray(c.aliases));
  EXPECT_THAT(entry.addresses, UnorderedElementsAreArray(c.addresses));
  EXPECT_EQ(entry.addrtype, kHostAddressFamilyInet);
  EXPECT_EQ(entry.length, 4);
  EXPECT_EQ(CompletionCount(task), 1);
}

INSTANTIATE_TEST_SUITE_P(Names, ForwardLookupTest, ::testing::ValuesIn(kForwardCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Reverse look-ups ---------------------------------------------------------------

struct ReverseCase {
  const char* address;
  int error;
  std::string name;
};

// The third address is in no hosts line of TestZone(), so there is no name to give.
const ReverseCase kReverseCases[] = {
    {"10.0.0.1", 0, "alpha.test"},  // PTR made by dnsmasq from its hosts file
    {"10.0.0.9", 0, "official.test"},
    {"10.9.9.9", kWsaHostNotFound, ""},
};

class ReverseLookupTest : public DnsmasqLookupTest,
                          public ::testing::WithParamInterface<ReverseCase> {};

TEST_P(ReverseLookupTest, NamesTheAddress) {
  const ReverseCase& c = GetParam();
  EntryBuffer buffer;
  uint32_t task = ByAddr(c.address, buffer);
  ASSERT_NE(task, 0u) << WSAGetLastError();
  std::optional<Completion> done = WaitFor(task);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error, c.error);
  if (c.error != 0) return;
  ParsedEntry entry = ReadEntry(buffer);
  ASSERT_EQ(entry.problem, "");
  EXPECT_EQ(entry.name, c.name);
  // c-ares repeats the PTR name as an alias; an alias must be another name.
  EXPECT_THAT(entry.aliases, ::testing::Not(::testing::Contains(c.name)));
  // Guards the index below; the entry of a reverse look-up has to carry the address that was asked
  // for.
  ASSERT_FALSE(entry.addresses.empty());
  EXPECT_EQ(entry.addresses[0], c.address);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ReverseLookupTest, ::testing::ValuesIn(kReverseCases));

// ---- Entries larger than the buffer -------------------------------------------------

class TruncationTest : public DnsmasqLookupTest, public ::testing::WithParamInterface<int> {};

// many.test has 100 addresses (its answer comes over TCP) and is reached through three
// long CNAMEs: neither list fits a small buffer, and the look-up must still succeed.
TEST_P(TruncationTest, ListsAreCutToFitAndLookupSucceeds) {
  // Asking for the first long name makes the answer pass through the whole chain, so three aliases
  // and 100 addresses compete for the room.
  EntryBuffer buffer(GetParam());
  uint32_t task = ByName(LongAlias(1), buffer);
  ASSERT_NE(task, 0u) << WSAGetLastError();
  std::optional<Completion> done = WaitFor(task);
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->error, 0);
  ParsedEntry entry = ReadEntry(buffer);
  ASSERT_EQ(entry.problem, "");
  EXPECT_EQ(entry.name, "many.test");
  ASSERT_FALSE(entry.addresses.empty());
  // Which addresses survive depends on the order in the answer, so the test asks only that they
  // belong to the zone and not which ones they are.
  EXPECT_THAT(entry.addresses, IsSubsetOf(ManyAddresses()));
  // With 8-byte pointers the addresses take 1200 bytes and the aliases 3 * 68 = 204, so 8192 bytes
  // hold both lists in full. The smaller sizes must lose some addresses.
  if (GetParam() >= 8192) {
    EXPECT_EQ(entry.addresses.size(), 100u);
    EXPECT_THAT(entry.aliases, ElementsAre(LongAlias(1), LongAlias(2), LongAlias(3)));
  } else {
    EXPECT_LT(entry.addresses.size(), 100u);
    // From this size on the first alias must be there even though the addresses are cut, because
    // it gets its room before the second address does.
    if (GetParam() >= kResolverBufferBytes) {
      ASSERT_FALSE(entry.aliases.empty());
      EXPECT_EQ(entry.aliases[0], LongAlias(1));
    }
  }
}

// The smallest buffer a look-up accepts comes first: even there the name and one address must fit.
INSTANTIATE_TEST_SUITE_P(BufferSizes, TruncationTest,
                         ::testing::Values(kMinHostEntryBufferBytes, 400, kResolverBufferBytes,
                                           8192));

// How the room is shared: name first, then the first address and first alias, then the
// remaining addresses, then the remaining aliases.
struct LayoutCase {
  // A row gives the room beyond the fixed part and how many items of each list are expected to fit
  // into it.
  int extra_bytes;  // beyond the entry, both list terminators and the name
  int error;
  std::size_t addresses;
  std::size_t aliases;
};
constexpr int kPointer = static_cast<int>(sizeof(char*));
// Each item costs its slot in the pointer list as well as its bytes. The expected counts rely on
// no padding being placed between items.
constexpr int kAddressCost = kPointer + 4;
constexpr int kAliasCost = kPointer + 8;  // "a1.test" and its NUL
// With 8-byte pointers an address costs 12 and an alias 16. The row with 12 + 16 - 1 = 27 spends
// 12 on the first address, leaving 15: too little for the alias, enough for a second address, and
// then 3 bytes remain. One byte more, 28, holds one of each.
const LayoutCase kLayoutCases[] = {
    {-1, kWsaENoBufs, 0, 0},
    {0, 0, 0, 0},
    {kAddressCost - 1, 0, 0, 0},
    {kAddressCost, 0, 1, 0},
    // The first alias does not fit; the room it leaves still takes a second address.
    {kAddressCost + kAliasCost - 1, 0, 2, 0},
    {kAddressCost + kAliasCost, 0, 1, 1},
    {2 * kAddressCost + kAliasCost, 0, 2, 1},
    {3 * kAddressCost + kAliasCost, 0, 3, 1},
    {3 * kAddressCost + 2 * kAliasCost, 0, 3, 2},
    {4096, 0, 3, 2},
};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Works on the packing alone, without a window, a server or the loop, so the buffer size can be
// set to the byte.
TEST_P(LayoutTest, SharesRoomInOrder) {
  const LayoutCase& c = GetParam();
  const std::string_view name = "n.test";
  const std::string_view aliases[] = {"a1.test", "a2.test"};
  const std::array<std::byte, 4> addresses[] = {AddressBytes("10.0.0.1"), AddressBytes("10.0.0.2"),
                                                AddressBytes("10.0.0.3")};
  // The least size that succeeds: the struct, a null terminator for each list, and "n.test" with
  // its NUL. One byte less gives kWsaENoBufs; exactly this much gives the name and two empty
  // lists.
  const int base =
      static_cast<int>(sizeof(HostEntry)) + 2 * kPointer + static_cast<int>(name.size()) + 1;
  EntryBuffer buffer(base + c.extra_bytes);
  EXPECT_EQ(LayOutHostEntry(name, aliases, addresses, buffer.data(), buffer.size()), c.error);
  if (c.error != 0) {
    // A refusal must come before the first write, not after a partly built entry.
    EXPECT_TRUE(buffer.Untouched());
    return;
  }
  ParsedEntry entry = ReadEntry(buffer);
  ASSERT_EQ(entry.problem, "");
  EXPECT_EQ(entry.name, name);
  std::vector<std::string> want_addresses = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  // Cutting the expected list to its first items checks which ones were kept as well as how many:
  // items must be dropped from the end.
  want_addresses.resize(c.addresses);
  std::vector<std::string> want_aliases = {"a1.test", "a2.test"};
  want_aliases.resize(c.aliases);
  EXPECT_THAT(entry.addresses, ElementsAreArray(want_addresses));
  EXPECT_THAT(entry.aliases, ElementsAreArray(want_aliases));
}

INSTANTIATE_TEST_SUITE_P(Room, LayoutTest, ::testing::ValuesIn(kLayoutCases));

// IPv6 addresses share the room by the same rule, each taking 16 bytes, and the entry
// says so in its type and length.
constexpr int kAddressCost6 = kPointer + 16;
// With 8-byte pointers an address now costs 24 and an alias still 16. At 23 bytes no address fits
// but the alias does. At 24 + 15 = 39 the remaining 15 bytes hold neither an alias nor another
// address, whereas an IPv4 address would still fit.
const LayoutCase kLayoutCases6[] = {
    {-1, kWsaENoBufs, 0, 0},
    // No room for an address, but for the first alias.
    {kAddressCost6 - 1, 0, 0, 1},
    {kAddressCost6, 0, 1, 0},
    {kAddressCost6 + kAliasCost - 1, 0, 1, 0},
    {kAddressCost6 + kAliasCost, 0, 1, 1},
    {2 * kAddressCost6 + kAliasCost, 0, 2, 1},
    {4096, 0, 3, 2},
};

class LayoutTest6 : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest6, SharesRoomInOrderWithSixteenByteAddresses) {
  const LayoutCase& c = GetParam();
  const std::string_view name = "n.test";
  const std::string_view aliases[] = {"a1.test", "a2.test"};
  std::array<std::byte, 16> addresses[3];
  // Written in the short form that inet_ntop() produces, since ReadEntry() returns text and the
  // comparison below is made on strings.
  const char* texts[] = {"::1", "2001:db8::5", "fe80::abcd:1"};
  for (int i = 0; i < 3; ++i) inet_pton(AF_INET6, texts[i], addresses[i].data());
  const int base =
      static_cast<int>(sizeof(HostEntry)) + 2 * kPointer + static_cast<int>(name.size()) + 1;
  EntryBuffer buffer(base + c.extra_bytes);
  EXPECT_EQ(LayOutHostEntry(name, aliases, addresses, buffer.data(), buffer.size()), c.error);
  if (c.error != 0) {
    EXPECT_TRUE(buffer.Untouched());
    return;
  }
  ParsedEntry entry = ReadEntry(buffer);
  ASSERT_EQ(entry.problem, "");
  EXPECT_EQ(entry.addrtype, kHostAddressFamilyInet6);
  EXPECT_EQ(entry.length, 16);
  std::vector<std::string> want_addresses(texts, texts + 3);
  want_addresses.resize(c.addresses);
  std::vector<std::string> want_aliases = {"a1.test", "a2.test"};
  want_aliases.resize(c.aliases);
  EXPECT_THAT(entry.addresses, ElementsAreArray(want_addresses));
  EXPECT_THAT(entry.aliases, ElementsAreArray(want_aliases));
}

INSTANTIATE_TEST_SUITE_P(Room, LayoutTest6, ::testing::ValuesIn(kLayoutCases6));

// ---- Many at once -------------------------------------------------------------------

TEST_F(DnsmasqLookupTest, ConcurrentLookupsEachFillTheirOwnBuffer) {
  // Pairs of the name to ask for and the official name to expect. The 40 look-ups go through the
  // five pairs in turn, so neighbours differ and a mixed-up buffer shows as a wrong name.
  const std::pair<std::string, std::string> names[] = {{"alpha.test", "alpha.test"},
                                                       {"www.test", "alpha.test"},
                                                       {"multi.test", "multi.test"},
                                                       {"official.test", "official.test"},
                                                       {"blocked.test", "blocked.test"}};
  constexpr int kLookups = 40;
  std::vector<std::unique_ptr<EntryBuffer>> buffers;
  std::vector<uint32_t> tasks;
  for (int i = 0; i < kLookups; ++i) {
    // Look-ups already started point into these buffers, which must stay where they are while the
    // vector grows.
    buffers.push_back(std::make_unique<EntryBuffer>());
    tasks.push_back(ByName(names[i % 5].first, *buffers.back()));
    ASSERT_NE(tasks.back(), 0u);
  }
  // Forty look-ups in flight need forty different numbers, or a completion could not be matched to
  // its buffer.
  EXPECT_EQ(std::set<uint32_t>(tasks.begin(), tasks.end()).size(), tasks.size());
  ASSERT_TRUE(PumpUntil([&] { return g_completions.size() >= tasks.size(); }));
  for (int i = 0; i < kLookups; ++i) {
    std::optional<Completion> done = CompletionOf(tasks[i]);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->error, 0);
    EXPECT_EQ(CompletionCount(tasks[i]), 1);
    EXPECT_EQ(ReadEntry(*buffers[i]).name, names[i % 5].second) << i;
  }
}

// Callers that wait differently ask through channels of their own; in flight together,
// each look-up still fills its own buffer, and the channels the finished ones leave
// behind keep no descriptor open, however many schedules came and went.
TEST_F(DnsmasqLookupTest, LookupsWaitingDifferentlyEachFillTheirOwnBuffer) {
  // A long first wait and four tries give the limits below a schedule to shorten.
  SetLookupRetryForTesting(5000, 4);
  // Taken before the first query, so sockets opened for the queries in either round would show up
  // in the final comparison.
  const std::set<int> before = OpenDescriptors();
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<EntryBuffer>> buffers;
    std::vector<uint32_t> tasks;
    // 0 and 1 to 8 s: the configured schedule and eight spread ones, each its own.
    for (int limit_s = 0; limit_s <= 8; ++limit_s) {
      buffers.push_back(std::make_unique<EntryBuffer>());
      tasks.push_back(AsyncGetHostByName(hwnd(), kLookupMsg, limit_s % 2 ? "www.test" : "alpha.test",
                                         buffers.back()->data(), buffers.back()->size(),
                                         limit_s * 1000));
      ASSERT_NE(tasks.back(), 0u);
    }
    // Waits for each task by number instead of counting records, because in the second round the
    // nine records of the first are still in g_completions.
    ASSERT_TRUE(PumpUntil([&] {
      return std::all_of(tasks.begin(), tasks.end(),
                         [](uint32_t task) { return CompletionOf(task).has_value(); });
    }));
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", limit " + std::to_string(i) + " s");
      EXPECT_EQ(CompletionOf(tasks[i])->error, 0);
      EXPECT_EQ(CompletionCount(tasks[i]), 1);
      EXPECT_EQ(ReadEntry(*buffers[i]).name, "alpha.test");
    }
  }
  EXPECT_THAT(NewDescriptors(before), IsEmpty());
}

// ---- Servers that do not answer, and changing servers ---------------------------------

TEST_F(LookupTest, SilentServerCompletesWithTryAgainAfterAresTimeout) {
  SilentServer silent;
  ASSERT_EQ(SetLookupServersForThread(silent.ServerText()), 0);
  // One try of 200 ms keeps the test short and makes the time-out predictable.
  SetLookupRetryForTesting(200, 1);
  EntryBuffer buffer;
  auto started = std::chrono::steady_clock::now();
  uint32_t task = ByName("alpha.test", buffer);
  ASSERT_NE(task, 0u);
  std::optional<Completion> done = WaitFor(task, 5000);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error, kWsaTryAgain);
  // Without a query received, the same error could come from a look-up that never asked the
  // server.
  EXPECT_GE(silent.Drain(), 1) << "the query never reached the server";
  // Ended by c-ares' own time-out, not by anything sooner.
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
  EXPECT_TRUE(buffer.Untouched());
}

// A caller's wait limit spreads the tries over it. With the configuration pinned at a
// first wait of 3 s and 2 tries, a limit of 1.5 s makes the first wait about 0.67 s:
// both tries reach a silent server within the limit, and c-ares' own "try again" comes
// only after it, leaving the end to the caller. A configuration already quicker than
// the limit (0.2 s, 1 try) stands: 11002 well inside the limit.
TEST_F(LookupTest, TriesAreSpreadOverTheCallersWaitLimit) {
  struct Case {
    int limit_ms;
    int first_wait_ms;
    int tries;
    // The queries the mute server should have seen when the caller's limit is up.
    int queries_within_limit;
    bool ends_within_limit;
  };
  // In the second row a single try of 200 ms ends long before the 6 s limit, so the completion is
  // there in time and no second query goes out.
  const Case cases[] = {{1500, 3000, 2, 2, false}, {6000, 200, 1, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit_ms) + " ms");
    SilentServer silent;
    ASSERT_EQ(SetLookupServersForThread(silent.ServerText()), 0);
    SetLookupRetryForTesting(c.first_wait_ms, c.tries);
    EntryBuffer buffer;
    uint32_t task = AsyncGetHostByName(hwnd(), kLookupMsg, "alpha.test", buffer.data(),
                                       buffer.size(), c.limit_ms);
    ASSERT_NE(task, 0u);
    // Pumps for the caller's limit and no longer; the result tells whether the look-up ended by
    // itself within that time.
    const bool ended = PumpUntil([task] { return CompletionOf(task).has_value(); }, c.limit_ms);
    EXPECT_EQ(ended, c.ends_within_limit);
    EXPECT_EQ(silent.Drain(), c.queries_within_limit);
    // Gives the look-up that is still open time to end. Server and buffer go away at the end of
    // this pass, so it must not be left pending. For the quick row this returns at once.
    std::optional<Completion> done = WaitFor(task);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->error, kWsaTryAgain);
    EXPECT_EQ(silent.Drain(), c.queries_within_limit) << "a try sent after the limit";
    EXPECT_TRUE(buffer.Untouched());
  }
}

TEST_F(DnsmasqLookupTest, PendingLookupFinishesOnItsOldServersAfterAChange) {
  SilentServer silent;
  // The mute server's socket is already open here and so does not count as new at the end.
  const std::set<int> before = OpenDescriptors();
  ASSERT_EQ(SetLookupServersForThread(silent.ServerText()), 0);
  SetLookupRetryForTesting(300, 1);
  EntryBuffer old_buffer;
  // Started while the mute server is set, so it stays pending across the change below.
  uint32_t old_task = ByName("alpha.test", old_buffer);
  ASSERT_NE(old_task, 0u);

  ASSERT_EQ(SetLookupServersForThread(server_->ServerText()), 0);
  EntryBuffer new_buffer;
  uint32_t new_task = ByName("alpha.test", new_buffer);
  ASSERT_NE(new_task, 0u);
  // Waited for first: the new look-up must succeed without being held up by the old one.
  std::optional<Completion> fresh = WaitFor(new_task);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->error, 0);
  EXPECT_EQ(ReadEntry(new_buffer).name, "alpha.test");

  // The old look-up asked the silent server and ends with that server's time-out.
  std::optional<Completion> stale = WaitFor(old_task);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->error, kWsaTryAgain);
  EXPECT_GE(silent.Drain(), 1);
  // Both look-ups have ended by now, and with them the sockets of the old and the new servers.
  EXPECT_THAT(NewDescriptors(before), IsEmpty());
}

TEST_F(DnsmasqLookupTest, EmptyServerTextGoesBackToTheMachineConfiguration) {
  EntryBuffer asked_dns;
  // The test server knows no localhost, so a success here could only come from somewhere other
  // than the server named.
  uint32_t task = ByName("localhost", asked_dns);
  ASSERT_NE(task, 0u);
  std::optional<Completion> done = WaitFor(task);
  ASSERT_TRUE(done.has_value());
  EXPECT_NE(done->error, 0) << "with servers named, the hosts file is not read";

  ASSERT_EQ(SetLookupServersForThread(""), 0);
  EntryBuffer from_hosts;
  // The same name now succeeds, with nothing changed but the server setting.
  task = ByName("localhost", from_hosts);
  done = WaitFor(task);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error, 0);
  EXPECT_EQ(ReadEntry(from_hosts).name, "localhost");
}

class BadServerTextTest : public LookupTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BadServerTextTest, IsRefusedAndSettingKept) {
  SilentServer silent;
  SetLookupRetryForTesting(200, 1);
  // A valid setting comes first, so that there is something for the refused text to leave in
  // place.
  ASSERT_EQ(SetLookupServersForThread(silent.ServerText()), 0);
  EXPECT_EQ(SetLookupServersForThread(GetParam()), kWsaEInval);
  // Still asking the server set before.
  EntryBuffer buffer;
  uint32_t task = ByName("alpha.test", buffer);
  std::optional<Completion> done = WaitFor(task);
  ASSERT_TRUE(done.has_value());
  // "Try again" together with a query received proves that the mute server is still the one in
  // use.
  EXPECT_EQ(done->error, kWsaTryAgain);
  EXPECT_GE(silent.Drain(), 1);
}

// The length 13 keeps the bytes after the NUL in the last text; cut at the NUL it would be a valid
// address. The others include a host name, ports that are missing, zero, not a number or above
// 65535, and texts with no address in them.
INSTANTIATE_TEST_SUITE_P(Texts, BadServerTextTest,
                         ::testing::Values("not-an-address", "localhost", "127.0.0.1:abc",
                                           "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:99999",
                                           "300.1.1.1", ",", " ",
                                           std::string("127.0.0.1\0:53", 13)));

// ---- Cancellation -------------------------------------------------------------------

TEST_F(DnsmasqLookupTest, CancelledLookupNeverCompletesNorWritesItsBuffer) {
  // The cancelled look-up sits between two others, which must go on undisturbed.
  EntryBuffer first, cancelled, last;
  uint32_t first_task = ByName("alpha.test", first);
  uint32_t cancelled_task = ByName("multi.test", cancelled);
  uint32_t last_task = ByName("www.test", last);
  ASSERT_NE(cancelled_task, 0u);
  EXPECT_EQ(CancelAsyncRequest(cancelled_task), 0);
  // The first cancel already removed the task, so the second finds nothing and fails as it would
  // for an unknown number.
  EXPECT_EQ(CancelAsyncRequest(cancelled_task), kCancelRequestFailed);
  EXPECT_EQ(WSAGetLastError(), kWsaEInval);

  ASSERT_TRUE(PumpUntil(
      [&] { return CompletionOf(first_task).has_value() && CompletionOf(last_task).has_value(); }));
  // One more round trip after the others, so that an answer to the cancelled query, sent
  // before theirs, has surely been read.
  EntryBuffer after;
  ASSERT_TRUE(WaitFor(ByName("official.test", after)).has_value());
  EXPECT_EQ(CompletionCount(cancelled_task), 0);
  EXPECT_TRUE(cancelled.Untouched());
  EXPECT_EQ(ReadEntry(first).name, "alpha.test");
}

TEST_F(LookupTest, CancelBeforeTheLoopRanStopsEvenAnImmediateAnswer) {
  EntryBuffer nul_name, numeric;
  // The length 3 keeps the NUL inside the name. Such a name is turned down without asking DNS, yet
  // it still gets a task number and a completion.
  uint32_t refused = ByName(std::string("a\0b", 3), nul_name);
  uint32_t answered = ByName("127.0.0.1", numeric);  // c-ares answers inside the call
  ASSERT_NE(refused, 0u);
  ASSERT_NE(answered, 0u);
  // The outcome of both is settled, but no message has been posted since the loop has not run, so
  // cancelling still succeeds.
  EXPECT_EQ(CancelAsyncRequest(refused), 0);
  EXPECT_EQ(CancelAsyncRequest(answered), 0);
  PumpFor(100);
  EXPECT_THAT(g_completions, IsEmpty());
}

TEST_F(LookupTest, CancelAfterCompletionWasPostedFailsWithAlready) {
  EntryBuffer buffer;
  uint32_t task = ByName(std::string("a\0b", 3), buffer);
  ASSERT_NE(task, 0u);
  // Polling alone lets the completion be posted without dispatching it.
  window_->reactor().Poll(0);
  ASSERT_EQ(window_->QueuedCount(), 1u);
  // Between posting and dispatch the task is still known but can no longer be stopped, hence
  // "already"; once the message is dispatched the same call reports an invalid argument instead.
  EXPECT_EQ(CancelAsyncRequest(task), kCancelRequestFailed);
  EXPECT_EQ(WSAGetLastError(), kWsaEAlready);
  window_->PumpPending();
  ASSERT_EQ(CompletionCount(task), 1);
  EXPECT_EQ(CompletionOf(task)->error, kWsaHostNotFound);
  // Dispatched: the task is finished and unknown from now on.
  EXPECT_EQ(CancelAsyncRequest(task), kCancelRequestFailed);
  EXPECT_EQ(WSAGetLastError(), kWsaEInval);
}

TEST_F(LookupTest, CancelOfUnknownTaskFails) {
  // Cleared first, so that an error left by an earlier call cannot satisfy the check.
  WSASetLastError(0);
  // 0 is what a refused look-up returns, so it must not be accepted as a task either.
  EXPECT_EQ(CancelAsyncRequest(0), kCancelRequestFailed);
  EXPECT_EQ(WSAGetLastError(), kWsaEInval);
  WSASetLastError(0);
  EXPECT_EQ(CancelAsyncRequest(0x12345), kCancelRequestFailed);
  EXPECT_EQ(WSAGetLastError(), kWsaEInval);
}

// ---- The machine's own configuration ------------------------------------------------

// The names /etc/hosts gives `address`, read here independently of c-ares.
std::vector<std::string> HostsFileNames(const std::string& address) {
  // Collects names from each line whose address has exactly the same text, in file order.
  std::vector<std::string> names;
  std::ifstream in("/etc/hosts");
  for (std::string line; std::getline(in, line);) {
    // Cuts off a comment. Without a '#', find() returns npos and substr() keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string first;
    if (!(words >> first) || first != address) continue;
    for (std::string name; words >> name;) names.push_back(name);
  }
  return names;
}

// The address /etc/hosts gives `name` first, or empty.
std::string HostsFileAddress(const std::string& name) {
  std::ifstream in("/etc/hosts");
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address;
    // Passes over blank lines and IPv6 addresses. A file may list localhost under ::1 as well, and
    // the callers look for an IPv4 address.
    if (!(words >> address) || address.find(':') != std::string::npos) continue;
    for (std::string word; words >> word;) {
      // Host names do not depend on case, so "Box" in the file matches "box".
      if (strcasecmp(word.c_str(), name.c_str()) == 0) return address;
    }
  }
  return {};
}

TEST_F(LookupTest, LocalhostResolvesFromHostsFileWithoutServers) {
  // Without that line c-ares would ask the machine's DNS server, off this host.
  ASSERT_EQ(HostsFileAddress("localhost"), "127.0.0.1") << "/etc/hosts lacks localhost";
  EntryBuffer forward, reverse;
  uint32_t by_name = ByName("localhost", forward);
  uint32_t by_addr = ByAddr("127.0.0.1", reverse);
  ASSERT_NE(by_name, 0u);
  ASSERT_NE(by_addr, 0u);
  EXPECT_EQ(window_->QueuedCount(), 0u) << "completions are posted from the loop";
  ASSERT_TRUE(WaitFor(by_name).has_value());
  ASSERT_TRUE(WaitFor(by_addr).has_value());
  EXPECT_EQ(CompletionOf(by_name)->error, 0);
  EXPECT_EQ(CompletionOf(by_addr)->error, 0);
  ParsedEntry name_entry = ReadEntry(forward);
  EXPECT_EQ(name_entry.name, "localhost");
  EXPECT_THAT(name_entry.addresses, ElementsAre("127.0.0.1"));
  ParsedEntry addr_entry = ReadEntry(reverse);
  // The file may give several names for this address, and any of them is a right answer.
  EXPECT_THAT(HostsFileNames("127.0.0.1"), ::testing::Contains(addr_entry.name));
  EXPECT_THAT(addr_entry.addresses, ElementsAre("127.0.0.1"));
}

TEST_F(LookupTest, MachineNameResolvesFromHostsFile) {
  // The array is zeroed and its last byte kept out of the call, so the name ends in a NUL even if
  // it was cut.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string expected = HostsFileAddress(host);
  if (expected.empty()) {
    GTEST_SKIP() << "/etc/hosts does not list " << host
                 << "; asking DNS for it would leave this machine";
  }
  EntryBuffer buffer;
  uint32_t task = ByName(host, buffer);
  std::optional<Completion> done = WaitFor(task);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error, 0);
  ParsedEntry entry = ReadEntry(buffer);
  ASSERT_EQ(entry.problem, "");
  ASSERT_FALSE(entry.addresses.empty());
  EXPECT_EQ(entry.addresses[0], expected);
}

// ---- Refused requests ----------------------------------------------------------------

struct RefusedCase {
  const char* label;
  int error;
  // Starts the look-up that should be refused, given the handle of the live window, and returns
  // the task number it got.
  std::function<uint32_t(uint32_t hwnd, EntryBuffer& buffer)> start;
};

uint32_t AddrLookup(uint32_t hwnd, const std::byte* address, int address_length, int family,
                    std::byte* buffer, int length) {
  return AsyncGetHostByAddr(hwnd, kLookupMsg, address, address_length, family, buffer, length);
}

const std::array<std::byte, 4> kSomeAddress = AddressBytes("127.0.0.1");

// A row is meant to have one thing wrong and the rest valid, so that the error code can be traced
// to that argument.
const RefusedCase kRefusedCases[] = {
    {"NameNoWindow", kWsaNotInitialised,
     [](uint32_t, EntryBuffer& b) {
       return AsyncGetHostByName(0, kLookupMsg, "x", b.data(), b.size());
     }},
    {"NameForeignWindow", kWsaNotInitialised,
     [](uint32_t hwnd, EntryBuffer& b) {
       // A nonzero handle that is not the one of this thread's window.
       return AsyncGetHostByName(hwnd + 77, kLookupMsg, "x", b.data(), b.size());
     }},
    {"AddrNoWindow", kWsaNotInitialised,
     [](uint32_t, EntryBuffer& b) {
       return AddrLookup(0, kSomeAddress.data(), 4, kHostAddressFamilyInet, b.data(), b.size());
     }},
    {"NullBuffer", kWsaEFault,
     [](uint32_t hwnd, EntryBuffer&) {
       return AsyncGetHostByName(hwnd, kLookupMsg, "x", nullptr, kResolverBufferBytes);
     }},
    {"MisalignedBuffer", kWsaEFault,
     [](uint32_t hwnd, EntryBuffer& b) {
       // The storage is aligned, so one byte further on is not. The length is reduced as well,
       // which keeps the range inside the buffer and leaves alignment as the only fault.
       return AsyncGetHostByName(hwnd, kLookupMsg, "x", b.data() + 1, b.size() - 1);
     }},
    {"BufferBelowMinimum", kWsaEFault,
     [](uint32_t hwnd, EntryBuffer& b) {
       // The memory is large enough; only the length passed is one byte short of the minimum.
       return AsyncGetHostByName(hwnd, kLookupMsg, "x", b.data(), kMinHostEntryBufferBytes - 1);
     }},
    {"NegativeLength", kWsaEFault,
     [](uint32_t hwnd, EntryBuffer& b) {
       return AsyncGetHostByName(hwnd, kLookupMsg, "x", b.data(), -1);
     }},
    {"AddrNullAddress", kWsaEFault,
     [](uint32_t hwnd, EntryBuffer& b) {
       return AddrLookup(hwnd, nullptr, 4, kHostAddressFamilyInet, b.data(), b.size());
     }},
    {"AddrLength16", kWsaEInval,
     [](uint32_t hwnd, EntryBuffer& b) {
       // Just four bytes exist behind this pointer, so the length has to be refused before the
       // address is read.
       return AddrLookup(hwnd, kSomeAddress.data(), 16, kHostAddressFamilyInet, b.data(), b.size());
     }},
    {"AddrFamilyInet6", kWsaEAfNoSupport,
     [](uint32_t hwnd, EntryBuffer& b) {
       // 10 is AF_INET6 on Linux. The length stays at a valid 4, so the family alone decides the
       // error.
       return AddrLookup(hwnd, kSomeAddress.data(), 4, 10, b.data(), b.size());
     }},
    {"AddrNullBuffer", kWsaEFault,
     [](uint32_t hwnd, EntryBuffer&) {
       return AddrLookup(hwnd, kSomeAddress.data(), 4, kHostAddressFamilyInet, nullptr,
                         kResolverBufferBytes);
     }},
};

class RefusedRequestTest : public LookupTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRequestTest, ReturnsZeroWithLastError) {
  EntryBuffer buffer;
  WSASetLastError(0);
  EXPECT_EQ(GetParam().start(hwnd(), buffer), 0u);
  EXPECT_EQ(WSAGetLastError(), GetParam().error);
  // Gives a completion time to arrive. A refused request reports through its return value and the
  // last error and posts no message.
  PumpFor(50);
  EXPECT_THAT(g_completions, IsEmpty());
  EXPECT_TRUE(buffer.Untouched());
}

INSTANTIATE_TEST_SUITE_P(Arguments, RefusedRequestTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(LookupTest, LookupsFailWith10093AfterTheWindowIsGone) {
  // Saved first, because hwnd() reads through window_, which is about to go.
  const uint32_t old_handle = hwnd();
  MessageWindow::DestroyCurrent();
  window_ = nullptr;
  EntryBuffer buffer;
  WSASetLastError(0);
  EXPECT_EQ(AsyncGetHostByName(old_handle, kLookupMsg, "localhost", buffer.data(), buffer.size()),
            0u);
  EXPECT_EQ(WSAGetLastError(), kWsaNotInitialised);
  WSASetLastError(0);
  EXPECT_EQ(AddrLookup(old_handle, kSomeAddress.data(), 4, kHostAddressFamilyInet, buffer.data(),
                       buffer.size()),
            0u);
  EXPECT_EQ(WSAGetLastError(), kWsaNotInitialised);
  window_ = MessageWindow::Create(&RecordingProc);  // for TearDown
  ASSERT_NE(window_, nullptr);
}

// ---- Task handles -------------------------------------------------------------------

TEST_F(LookupTest, TaskHandlesWrapFromTopToOneSkippingLiveOnes) {
  EntryBuffer a, b, c;
  const std::string never_a_host("a\0b", 3);  // completes at the next poll, no DNS
  // The next number is forced to 1 and then to the top. Since the loop does not run in between,
  // the three tasks are live together: the third wraps to 1, finds it taken and gets 2.
  SetNextTaskIdForTesting(1);
  uint32_t low = ByName(never_a_host, a);
  SetNextTaskIdForTesting(0x7FFFFFFF);
  uint32_t top = ByName(never_a_host, b);
  uint32_t wrapped = ByName(never_a_host, c);
  EXPECT_EQ(low, 1u);
  EXPECT_EQ(top, 0x7FFFFFFFu);
  EXPECT_EQ(wrapped, 2u) << "1 is still in use";
  ASSERT_TRUE(PumpUntil([] { return g_completions.size() == 3; }));
  EXPECT_EQ(CompletionOf(wrapped)->error, kWsaHostNotFound);
}

// ---- Shutdown and descriptors -------------------------------------------------------

TEST_F(LookupTest, ShutdownWithLookupsPendingPostsNothingAndLeavesNoDescriptor) {
  SilentServer silent;
  ASSERT_EQ(SetLookupServersForThread(silent.ServerText()), 0);
  SetLookupRetryForTesting(200, 1);
  const std::set<int> before = OpenDescriptors();
  // Two kinds of unfinished work: a query waiting for its answer, and a refusal whose completion
  // has not been posted yet. The shutdown must drop both.
  EntryBuffer pending, deferred;
  ASSERT_NE(ByName("alpha.test", pending), 0u);
  ASSERT_NE(ByName(std::string("a\0b", 3), deferred), 0u);
  std::vector<int> added = NewDescriptors(before);
  ASSERT_FALSE(added.empty()) << "c-ares opened no socket for the query";
  for (int fd : added) {
    // The loop has to watch each socket, or an answer would not be noticed.
    EXPECT_TRUE(window_->reactor().IsWatched(fd)) << fd;
    // Close-on-exec keeps a program started by this process from inheriting the socket.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " not close-on-exec";
  }

  ShutdownLookupsForThread();
  EXPECT_THAT(NewDescriptors(before), IsEmpty());
  // The kernel gives out closed numbers again, so a watch left behind could fire for an unrelated
  // descriptor.
  for (int fd : added) EXPECT_FALSE(window_->reactor().IsWatched(fd)) << fd;
  // Past the time-out the query would have had, nothing arrives.
  PumpFor(400);
  EXPECT_THAT(g_completions, IsEmpty());
  EXPECT_TRUE(pending.Untouched());
}

TEST_F(DnsmasqLookupTest, LookupsWorkAgainAfterShutdown) {
  // No look-up is running here; what is tested is that the next one builds up again what the
  // shutdown took down.
  ShutdownLookupsForThread();
  EntryBuffer buffer;
  std::optional<Completion> done = WaitFor(ByName("alpha.test", buffer));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error, 0) << "the server setting outlives the shutdown";
  EXPECT_EQ(ReadEntry(buffer).name, "alpha.test");
}

TEST_F(DnsmasqLookupTest, WindowDestroyedWithoutShutdownLeavesNothingBehind) {
  SilentServer silent;
  const std::set<int> before = OpenDescriptors();
  ASSERT_EQ(SetLookupServersForThread(silent.ServerText()), 0);
  SetLookupRetryForTesting(200, 1);
  EntryBuffer pending;
  // Left pending on the mute server when the window goes.
  ASSERT_NE(ByName("alpha.test", pending), 0u);
  // The stop routine should have shut look-ups down first; it did not.
  MessageWindow::DestroyCurrent();
  window_ = MessageWindow::Create(&RecordingProc);
  ASSERT_NE(window_, nullptr);

  ASSERT_EQ(SetLookupServersForThread(server_->ServerText()), 0);
  EntryBuffer buffer;
  // The only look-up started on the new window, so its completion must be the only record in
  // g_completions.
  std::optional<Completion> done = WaitFor(ByName("alpha.test", buffer));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error, 0);
  // Longer than the 200 ms time-out of the lost look-up, so a late completion would have arrived
  // by the count below.
  PumpFor(300);
  EXPECT_EQ(g_completions.size(), 1u) << "the lost window's look-up completed on the new one";
  EXPECT_TRUE(pending.Untouched());
  EXPECT_THAT(NewDescriptors(before), IsEmpty());
}

}  // namespace
}  // namespace KorvexLib
