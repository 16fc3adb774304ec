// The receive path fed arbitrary chunkings: a raw loopback peer writes the input's bytes
// cut where the input says, with or without the message loop running between pieces, so
// pieces arrive alone or run together. Over TCP the bytes handed out (by DataRead
// directly, or through the receive buffer and wsGet in pieces of the input's choosing)
// must be exactly the bytes sent, in order, each once; over UDP every non-empty
// datagram is one read of exactly its bytes, in order, and an empty one holds nothing
// up. A peer that closes after sending loses nothing and ends in one Closed, after
// which no data comes. Urgent bytes come alone with IsOOB True, in the order sent, or
// (when a later urgent byte replaced an unread one, as TCP does) as ordinary data in
// their place, or not at all; with OOBInLine they are ordinary data. Nothing errs.
//
// Input: byte 0 holds the settings (bit 0 UDP, bit 1 the receive buffer, bits 2-3 how
// the TCP peer ends: stays, closes, resets; bit 4 OOBInLine; bit 5 over ::1 instead of
// 127.0.0.1). Then commands: a byte with
// the high bit set lets the message loop run; 0x40 sends an empty datagram, or over TCP
// the next byte as urgent data; otherwise its low six bits plus one, times 16 if bit 6
// is set, are the length of the piece that follows. After the pieces, the bytes left
// say how long each wsGet of the buffer is.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_loopback.h"

namespace KorvexLib::fuzz {
namespace {

constexpr int kMostPieces = 128;
constexpr int kPiecesBetweenPumps = 16;

struct Seen {
  std::vector<std::vector<uint8_t>> reads;
  std::vector<uint8_t> urgent;
  std::vector<uint8_t> arrived;  // every byte read, urgent ones included, in order
  int closed = 0;
  int errors = 0;
  bool data_after_close = false;
};

// Whether `got` is `sent` with some of the bytes at the ascending positions `optional`
// left out (or, with `prefix`, the start of such a text). Tried segment by segment,
// keeping every count of optional bytes taken so far that still matches.
bool IsSentWithSomeLeftOut(const std::vector<uint8_t>& sent, const std::vector<std::size_t>& optional,
                           const std::vector<uint8_t>& got, bool prefix) {
  std::vector<std::size_t> counts = {0};  // optional bytes taken before this segment
  std::size_t start = 0;
  for (std::size_t i = 0; i <= optional.size(); ++i) {
    const std::size_t end = i < optional.size() ? optional[i] : sent.size();
    std::vector<std::size_t> after;
    for (const std::size_t taken : counts) {
      const std::size_t at = start - i + taken;
      const std::size_t length = end - start;
      const std::size_t compared = std::min(length, got.size() - std::min(at, got.size()));
      if (!std::equal(sent.begin() + static_cast<std::ptrdiff_t>(start),
                      sent.begin() + static_cast<std::ptrdiff_t>(start + compared),
                      got.begin() + static_cast<std::ptrdiff_t>(std::min(at, got.size())))) {
        continue;
      }
      if (compared < length) {
        if (prefix) return true;  // the text ends inside this segment
        continue;
      }
      after.push_back(taken);
    }
    if (i == optional.size()) {
      for (const std::size_t taken : after) {
        const std::size_t total = sent.size() - optional.size() + taken;
        if (total == got.size() || (prefix && total >= got.size())) return true;
      }
      return false;
    }
    counts.clear();
    for (const std::size_t taken : after) {
      counts.push_back(taken);  // left out
      const std::size_t at = end - i + taken;
      if (at < got.size() && got[at] == sent[end]) counts.push_back(taken + 1);
      if (prefix && at >= got.size()) return true;
    }
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    if (counts.empty()) return false;
    start = end + 1;
  }
  return false;
}

// Whether `part` is `whole` with some bytes left out.
bool IsSubsequence(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
  std::size_t at = 0;
  for (const uint8_t byte : whole) {
    if (at < part.size() && part[at] == byte) ++at;
  }
  return at == part.size();
}

void Run(const uint8_t* data, std::size_t size) {
  if (size == 0) return;
  Input in(data, size);
  const uint8_t settings = in.Byte();
  const bool udp = settings & 1;
  const bool buffered = settings & 2;
  const int ending = udp ? 0 : (settings >> 2) & 3;
  const bool urgent_inline = !udp && (settings & 16);
  const bool ipv6 = settings & 32;
  const char16_t* const loopback = ipv6 ? u"::1" : u"127.0.0.1";

  UdpPeer datagram_peer(ipv6);
  int stream = -1;
  Seen seen;
  std::vector<uint8_t> sent_stream;
  std::vector<std::size_t> urgent_at;  // where in sent_stream the urgent bytes are
  std::vector<uint8_t> sent_urgent;
  std::vector<std::vector<uint8_t>> sent_datagrams;
  {
    Ref<kxSocket> socket = kxSocket::Create();
    socket->UseBuffer(buffered ? kTrue : kFalse);
    // The buffer is read out in pieces; a closing connection's buffer is read from
    // inside Closed, the last moment it exists.
    bool drained = false;
    auto drain = [&](kxSocket& socket) {
      drained = true;
      // Urgent bytes are kept in the buffer too, where they arrived among the others.
      const std::vector<uint8_t>& expected = seen.arrived;
      if (static_cast<std::size_t>(socket.BufferExists()) != expected.size()) {
        Broken("the buffer does not hold what was read");
      }
      std::vector<uint8_t> taken;
      for (int get = 0; get < 4096 && socket.BufferExists() > 0; ++get) {
        const int32_t want = in.empty() ? 0 : in.Byte() * 4;
        Variant bytes = Variant::Array(VT_UI1);
        const int32_t before = socket.BufferExists();
        if (socket.wsGet(bytes, want) != kTrue) Broken("wsGet refused a filled buffer");
        const std::size_t count = want > 0 && want <= before ? static_cast<std::size_t>(want)
                                                             : static_cast<std::size_t>(before);
        if (bytes.array().bytes().size() != count) Broken("wsGet took another length");
        const auto* first = reinterpret_cast<const uint8_t*>(bytes.array().bytes().data());
        taken.insert(taken.end(), first, first + count);
        if (socket.BufferExists() != before - static_cast<int32_t>(count)) {
          Broken("the buffer count did not drop by what was taken");
        }
      }
      if (taken != expected) Broken("the buffer handed out other bytes than arrived");
    };
    socket->Events().DataRead = [&](int32_t length, kxSocketReadDataEnum how, intptr_t address,
                                    SafeArray& bytes, VariantBool oob) {
      if (seen.closed) seen.data_after_close = true;
      if (length <= 0 || static_cast<std::size_t>(length) > bytes.bytes().size() ||
          bytes.element_type() != VT_UI1) {
        Broken("DataRead length is not within its byte array");
      }
      if (address != reinterpret_cast<intptr_t>(bytes.bytes().data())) {
        Broken("DataPtr is not the address of the array's first byte");
      }
      if (how != (buffered ? DataBufferStream : DataDirectStream)) Broken("DataRead mode");
      const auto* first = reinterpret_cast<const uint8_t*>(bytes.bytes().data());
      seen.arrived.insert(seen.arrived.end(), first, first + length);
      if (oob != kFalse) {
        if (oob != kTrue || udp || urgent_inline) Broken("ordinary data reported as out-of-band");
        if (length != 1) Broken("an urgent read of more than one byte");
        seen.urgent.push_back(first[0]);
        return;
      }
      seen.reads.emplace_back(first, first + length);
    };
    socket->Events().Error = [&](int32_t, const std::u16string&) { ++seen.errors; };
    socket->Events().Closed = [&](const std::u16string&, int32_t, VariantBool, VariantBool,
                                  VariantBool kept) {
      ++seen.closed;
      if (kept != (socket->BufferExists() > 0 ? kTrue : kFalse)) Broken("Closed's bKeptData");
      if (buffered && !drained) drain(*socket);
    };
    if (udp) {
      socket->Protocol(sck_UDP);
      if (socket->wsOpen(loopback, datagram_peer.port()) != 1) Broken("UDP open failed");
    } else {
      if (socket->wsOpen(loopback, TheListener(ipv6).port) != 1) Broken("TCP open failed");
      stream = AcceptBounded(ipv6);
      if (stream < 0) Broken("the connection never came");
      for (int round = 0; round < kPumpRounds && socket->State() != Sck_Connected; ++round) {
        PumpRounds(1);
      }
      if (socket->State() != Sck_Connected) Broken("the connection never opened");
      if (urgent_inline) socket->OOBInLine(kTrue);
    }
    const auto port = static_cast<uint16_t>(socket->LocalPort());

    int unpumped = 0;
    for (int piece = 0; piece < kMostPieces && !in.empty(); ++piece) {
      const uint8_t command = in.Byte();
      if (command & 0x80) {
        PumpPending();
        unpumped = 0;
        continue;
      }
      if (command == 0x40) {
        if (udp) {
          if (datagram_peer.SendTo(port, "", 0)) sent_datagrams.emplace_back();
          continue;
        }
        if (in.empty()) break;
        const uint8_t urgent = in.Byte();
        ssize_t sent = -1;
        for (int round = 0; round < kPumpRounds && sent != 1; ++round) {
          sent = send(stream, &urgent, 1, MSG_OOB | MSG_NOSIGNAL);
          if (sent != 1) PumpRounds(1);  // the peer's send buffer is full: let the socket read
        }
        if (sent != 1) Broken("the peer could not send urgent data");
        urgent_at.push_back(sent_stream.size());
        sent_stream.push_back(urgent);
        sent_urgent.push_back(urgent);
        continue;
      }
      std::size_t length = static_cast<std::size_t>(command & 0x3f) + 1;
      if (command & 0x40) length *= 16;
      const uint8_t* bytes = in.Take(length);
      if (length == 0) break;
      if (udp) {
        if (!datagram_peer.SendTo(port, bytes, length)) Broken("the peer could not send");
        sent_datagrams.emplace_back(bytes, bytes + length);
      } else {
        if (!SendAllPumping(stream, bytes, length)) Broken("the peer could not send");
        sent_stream.insert(sent_stream.end(), bytes, bytes + length);
      }
      // Bounded so that the kernel never has to drop a datagram for want of room.
      if (++unpumped >= kPiecesBetweenPumps) {
        PumpPending();
        unpumped = 0;
      }
    }
    if (ending == 1 || ending == 2) {
      CloseFd(stream, ending == 2);
      stream = -1;
    }

    auto joined_reads = [&] {
      std::vector<uint8_t> joined;
      for (const auto& read : seen.reads) joined.insert(joined.end(), read.begin(), read.end());
      return joined;
    };
    // Urgent bytes may come in place of others or not at all, so the stream is complete
    // once it is the bytes sent with some urgent ones left out.
    const std::vector<std::size_t> no_urgent;
    const std::vector<std::size_t>& optional = urgent_inline ? no_urgent : urgent_at;
    auto stream_complete = [&] {
      return IsSentWithSomeLeftOut(sent_stream, optional, joined_reads(), false);
    };
    // Nothing can replace the last urgent byte: on a connection that stays open it comes.
    const bool last_urgent_due = ending == 0 && !urgent_inline && !sent_urgent.empty();
    auto last_urgent_came = [&] {
      return !last_urgent_due || (!seen.urgent.empty() && seen.urgent.back() == sent_urgent.back());
    };
    std::size_t wanted_reads = 0;
    for (const auto& datagram : sent_datagrams) wanted_reads += datagram.empty() ? 0 : 1;
    for (int round = 0; round < kPumpRounds; ++round) {
      const bool all =
          udp ? seen.reads.size() >= wanted_reads : stream_complete() && last_urgent_came();
      if (all && (ending != 1 || seen.closed)) break;
      PumpRounds(1);
    }

    if (udp) {
      std::vector<std::vector<uint8_t>> non_empty;
      for (auto& datagram : sent_datagrams) {
        if (!datagram.empty()) non_empty.push_back(datagram);
      }
      if (seen.reads != non_empty) Broken("datagrams read are not the datagrams sent");
    } else {
      // With OOBInLine every byte is ordinary; without, an urgent byte comes out of band,
      // or in its place once a later one replaced it, or is dropped by TCP itself.
      const std::vector<uint8_t> joined = joined_reads();
      if (ending == 2) {
        // A reset may discard what the kernel still held; what came must be a prefix.
        if (!IsSentWithSomeLeftOut(sent_stream, optional, joined, true)) {
          Broken("bytes read before a reset are not what was sent");
        }
      } else if (!IsSentWithSomeLeftOut(sent_stream, optional, joined, false)) {
        Broken("bytes read are not the bytes sent");
      }
      if (!IsSubsequence(seen.urgent, sent_urgent)) {
        Broken("urgent bytes read are not urgent bytes sent, in order");
      }
      if (!last_urgent_came()) Broken("the last urgent byte never came");
      if (ending != 2 && seen.errors != 0) Broken("receiving reported an error");
      if (ending == 0 && seen.closed != 0) Broken("a connection the peer kept open closed");
      if (ending == 1 && seen.closed != 1) Broken("a peer's close did not give one Closed");
      if (seen.closed > 1) Broken("Closed came twice");
      if (seen.data_after_close) Broken("data came after Closed");
    }

    if (buffered && !drained) {
      drain(*socket);
    } else if (socket->BufferExists() != 0) {
      Broken("direct delivery filled the buffer");
    }
    socket->wsClose();
    PumpPending();
    if (socket->State() != Sck_Closed || socket->SocketHandle() != -1) {
      Broken("the socket is not closed after wsClose");
    }
  }
  // Reset, so the socket's own side, which closed first, leaves no TIME_WAIT holding
  // an ephemeral port; at thousands of inputs a second those would run out.
  CloseFd(stream, true);
  CheckNothingLeft();
}

}  // namespace
}  // namespace KorvexLib::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KorvexLib::fuzz::Run(data, size);
  return 0;
}
