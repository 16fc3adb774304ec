// wsSend and wsGet with arbitrary values on a connected socket: every type, arrays of
// every element type with any bounds and length, arrays never sized, references one and
// two levels deep, the record form with any length. The peer is a raw loopback socket,
// so what it reads is what really went out; it must be exactly the value's bytes
// (numbers least significant byte first, text one byte per character with '?' for what
// the code page lacks, text arrays as UTF-16 units) or nothing for a value that cannot
// be sent. What the peer sends lands in the receive buffer, and every wsGet must hand
// out exactly its front, by the caller's length, as text or bytes, peeking or taking;
// a variant of any other type gets False and the buffer keeps its bytes.
//
// Input: byte 0 holds the settings (bit 0 UDP instead of TCP, bit 1 the receive buffer
// instead of direct delivery). Then commands, each a byte: 0 wsSend of a value, 1 the
// record form, 2 wsGet, 3 the peer sends the bytes that follow, 4 a tick, 5 FlushBuffer,
// 6 the TCP peer closes or resets (later sends must neither kill the process with a
// signal nor count as delivered); the values and lengths they need follow them.
#include <cstring>
#include <deque>
#include <optional>

#include "fuzz_loopback.h"

namespace KorvexLib::fuzz {
namespace {

constexpr int kMostCommands = 64;

// What a value stands for on the wire; nullopt when it cannot be sent at all.
std::optional<std::vector<uint8_t>> WireBytes(const Variant& given) {
  const Variant* value = &given;
  if (value->IsByRef()) value = value->byref();
  if (value == nullptr || value->IsByRef()) return std::nullopt;
  std::vector<uint8_t> out;
  auto append = [&](const void* bytes, std::size_t length) {
    const auto* start = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), start, start + length);
  };
  switch (value->vt()) {
    case VT_I2: {
      const uint16_t number = static_cast<uint16_t>(value->i2());
      out = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8)};
      return out;
    }
    case VT_I4: {
      const uint32_t number = static_cast<uint32_t>(value->i4());
      for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(number >> shift));
      return out;
    }
    case VT_BSTR: {
      const std::u16string& text = value->bstr();
      if (text.empty()) return std::nullopt;
      for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit <= 0xFF) {
          out.push_back(static_cast<uint8_t>(unit));
          continue;
        }
        // A surrogate pair is one character of the code page's '?'.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
          ++i;
        }
        out.push_back('?');
      }
      return out;
    }
    default:
      break;
  }
  if (!value->IsArray()) return std::nullopt;
  const SafeArray& array = value->array();
  if (!array.LowerBound()) return std::nullopt;
  switch (array.element_type()) {
    case VT_UI1:
    case VT_I2:
    case VT_I4:
    case VT_BOOL:
      if (array.bytes().size() != array.size() * SafeArray::ElementSize(array.element_type())) {
        Broken("an array's store does not match its length");
      }
      append(array.bytes().data(), array.bytes().size());
      break;
    case VT_BSTR:
      for (const std::u16string& text : array.strings()) {
        for (char16_t unit : text) {
          out.push_back(static_cast<uint8_t>(unit));
          out.push_back(static_cast<uint8_t>(unit >> 8));
        }
      }
      break;
    default:
      return std::nullopt;
  }
  // An array with a dimension but no bytes sends nothing.
  if (out.empty()) return std::nullopt;
  return out;
}

// Equal in type and value, reals compared bit for bit (a NaN is the same NaN).
bool Same(const Variant& a, const Variant& b) {
  if (a.vt() != b.vt()) return false;
  switch (a.vt()) {
    case VT_R4: {
      const float x = a.r4(), y = b.r4();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case VT_R8:
    case VT_DATE: {
      const double x = a.vt() == VT_R8 ? a.r8() : a.date();
      const double y = b.vt() == VT_R8 ? b.r8() : b.date();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      break;
  }
  if (a.IsArray() && a.array().element_type() == VT_VARIANT) {
    const SafeArray& x = a.array();
    const SafeArray& y = b.array();
    if (x.LowerBound() != y.LowerBound() || x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.variants().size() && i < y.variants().size(); ++i) {
      if (!Same(x.variants()[i], y.variants()[i])) return false;
    }
    return x.variants().size() == y.variants().size();
  }
  return a == b;
}

struct Peer {
  bool udp = false;
  int stream = -1;
  UdpPeer datagrams;
};

void Run(const uint8_t* data, std::size_t size) {
  if (size == 0) return;
  Input in(data, size);
  const uint8_t settings = in.Byte();
  const bool udp = settings & 1;
  const bool buffered = settings & 2;
  Peer peer;
  peer.udp = udp;

  std::vector<uint8_t> expected_stream;  // what the peer must read, TCP
  std::deque<std::vector<uint8_t>> expected_datagrams;
  std::vector<uint8_t> seen_stream;
  std::deque<uint8_t> model_buffer;  // what the receive buffer must hold
  std::vector<uint8_t> delivered;    // what DataRead handed out
  std::size_t peer_sent = 0;
  bool peer_gone = false;
  bool closed = false;
  {
    Ref<kxSocket> socket = kxSocket::Create();
    socket->UseBuffer(buffered ? kTrue : kFalse);
    socket->Events().DataRead = [&](int32_t length, kxSocketReadDataEnum, intptr_t,
                                    SafeArray& bytes, VariantBool) {
      if (length < 0 || static_cast<std::size_t>(length) > bytes.bytes().size()) {
        Broken("DataRead length beyond its array");
      }
      delivered.insert(delivered.end(), reinterpret_cast<const uint8_t*>(bytes.bytes().data()),
                       reinterpret_cast<const uint8_t*>(bytes.bytes().data()) + length);
    };
    // A closed connection's buffer goes once Closed has been delivered.
    socket->Events().Closed = [&](const std::u16string&, int32_t, VariantBool, VariantBool,
                                  VariantBool) { closed = true; };
    if (udp) {
      socket->Protocol(sck_UDP);
      if (socket->wsOpen(u"127.0.0.1", peer.datagrams.port()) != 1) Broken("UDP open failed");
    } else {
      if (socket->wsOpen(u"127.0.0.1", TheListener().port) != 1) Broken("TCP open failed");
      peer.stream = AcceptBounded();
      if (peer.stream < 0) Broken("the connection never came");
      for (int round = 0; round < kPumpRounds && socket->State() != Sck_Connected; ++round) {
        PumpRounds(1);
      }
      if (socket->State() != Sck_Connected) Broken("the connection never opened");
    }

    auto check_sent = [&](int32_t result, const std::optional<std::vector<uint8_t>>& wire,
                          bool connected) {
      if (!connected || !wire) {
        if (result != 0) Broken("a value that cannot be sent was sent");
        return;
      }
      if (result == -1) return;  // the kernel refused it; the error path ran
      if (peer_gone) {
        if (result != static_cast<int32_t>(wire->size())) Broken("a send to a gone peer was cut");
        return;
      }
      if (result <= 0 || static_cast<std::size_t>(result) > wire->size()) {
        Broken("wsSend answered a count that is not the value's");
      }
      if (udp) {
        if (static_cast<std::size_t>(result) != wire->size()) Broken("a datagram went out cut");
        expected_datagrams.push_back(*wire);
      } else {
        expected_stream.insert(expected_stream.end(), wire->begin(), wire->begin() + result);
      }
    };

    for (int command = 0; command < kMostCommands && !in.empty(); ++command) {
      const bool connected = socket->State() == Sck_Connected || socket->State() == Sck_Open;
      switch (in.Byte() % 7) {
        case 0: {
          std::vector<std::unique_ptr<Variant>> store;
          Variant value = MakeVariant(in, store);
          const Variant copy = value;
          const int32_t result = socket->wsSend(value, (in.Byte() & 1) ? SendNoRoute : SendNormal);
          check_sent(result, WireBytes(value), connected);
          if (!Same(value, copy)) Broken("wsSend changed its value");
          break;
        }
        case 1: {
          int32_t length = static_cast<int8_t>(in.Byte()) * 16 + in.Byte() % 16;
          std::size_t available = length > 0 ? static_cast<std::size_t>(length) : 0;
          const uint8_t* record = in.Take(available);
          if (length > 0) length = static_cast<int32_t>(available);
          // The record form needs both an address and a positive length; else the value
          // given beside it (here an empty one) is what is sent.
          const bool has_record = length > 0;
          const int32_t result =
              socket->wsSend(Variant(), SendNormal, has_record ? record : nullptr, length);
          std::optional<std::vector<uint8_t>> wire;
          if (has_record) wire.emplace(record, record + length);
          check_sent(result, wire, connected);
          break;
        }
        case 2: {
          std::vector<std::unique_ptr<Variant>> store;
          Variant target = MakeVariant(in, store);
          const Variant before = target;
          const int32_t want = (in.Byte() & 1) ? in.I32() : in.Byte();
          const bool peek = in.Byte() & 1;
          const VariantBool got = socket->wsGet(target, want, peek ? kTrue : kFalse);
          const VarType type = before.vt();
          const bool as_text = type == VT_EMPTY || type == VT_BSTR;
          const bool as_bytes = type == (VT_ARRAY | VT_UI1);
          if (socket->BufferExists() < 0) Broken("negative buffer count");
          if (model_buffer.empty() || (!as_text && !as_bytes)) {
            if (got != kFalse) Broken("wsGet took from an empty buffer or into a wrong type");
            if (!Same(target, before)) Broken("a refused wsGet changed its value");
            break;
          }
          if (got != kTrue) Broken("wsGet refused a buffer that holds data");
          const std::size_t count =
              want > 0 && static_cast<std::size_t>(want) <= model_buffer.size()
                  ? static_cast<std::size_t>(want)
                  : model_buffer.size();
          std::vector<uint8_t> front(model_buffer.begin(), model_buffer.begin() + count);
          if (as_text) {
            if (target.vt() != VT_BSTR || target.bstr().size() != count) Broken("wsGet text size");
            for (std::size_t i = 0; i < count; ++i) {
              if (target.bstr()[i] != front[i]) Broken("wsGet text differs from what arrived");
            }
          } else {
            if (target.vt() != (VT_ARRAY | VT_UI1) || target.array().size() != count ||
                target.array().bytes().size() != count ||
                std::memcmp(target.array().bytes().data(), front.data(), count) != 0) {
              Broken("wsGet bytes differ from what arrived");
            }
          }
          if (!peek) model_buffer.erase(model_buffer.begin(), model_buffer.begin() + count);
          if (static_cast<std::size_t>(socket->BufferExists()) != model_buffer.size()) {
            Broken("BufferExists disagrees after wsGet");
          }
          break;
        }
        case 3: {
          std::size_t length = in.Byte();
          if (length & 0x80) length = (length & 0x7F) * 32;
          const uint8_t* bytes = in.Take(length);
          if (!connected || peer_gone) break;
          if (udp) {
            if (!peer.datagrams.SendTo(static_cast<uint16_t>(socket->LocalPort()), bytes, length)) {
              break;
            }
          } else if (!SendAllPumping(peer.stream, bytes, length)) {
            Broken("the peer could not send");
          }
          peer_sent += length;
          if (buffered) model_buffer.insert(model_buffer.end(), bytes, bytes + length);
          // Everything sent arrives before the next command.
          for (int round = 0; round < kPumpRounds; ++round) {
            const std::size_t arrived =
                buffered ? static_cast<std::size_t>(socket->BufferExists()) : delivered.size();
            const std::size_t wanted = buffered ? model_buffer.size() : peer_sent;
            if (arrived >= wanted) break;
            PumpRounds(1);
          }
          if (buffered ? static_cast<std::size_t>(socket->BufferExists()) != model_buffer.size()
                       : delivered.size() != peer_sent) {
            Broken("what the peer sent did not arrive whole");
          }
          break;
        }
        case 4:
          TickAndPump();
          break;
        case 5:
          socket->FlushBuffer();
          model_buffer.clear();
          if (socket->BufferExists() != 0) Broken("FlushBuffer left bytes");
          break;
        case 6: {
          const bool reset = in.Byte() & 1;
          if (udp || peer_gone) break;
          // Everything sent so far is read and checked before the peer goes.
          for (int round = 0; round < kPumpRounds && seen_stream.size() < expected_stream.size();
               ++round) {
            PumpRounds(1);
            ReadAvailable(peer.stream, seen_stream);
          }
          if (seen_stream != expected_stream) Broken("the peer read other bytes than were sent");
          CloseFd(peer.stream, reset);
          peer.stream = -1;
          peer_gone = true;
          break;
        }
      }
      if (closed) {
        model_buffer.clear();
        if (socket->BufferExists() != 0) Broken("a closed connection kept its buffer");
      }
      if (udp) {
        for (std::vector<uint8_t>& datagram : peer.datagrams.Drain()) {
          if (expected_datagrams.empty() || expected_datagrams.front() != datagram) {
            Broken("the peer got a datagram that was not sent");
          }
          expected_datagrams.pop_front();
        }
      } else if (!peer_gone) {
        ReadAvailable(peer.stream, seen_stream);
      }
    }
    if (!udp) {
      for (int round = 0;
           !peer_gone && round < kPumpRounds && seen_stream.size() < expected_stream.size();
           ++round) {
        PumpRounds(1);
        ReadAvailable(peer.stream, seen_stream);
      }
      if (seen_stream != expected_stream) Broken("the peer read other bytes than were sent");
    } else {
      for (int round = 0; round < kPumpRounds && !expected_datagrams.empty(); ++round) {
        PumpRounds(1);
        for (std::vector<uint8_t>& datagram : peer.datagrams.Drain()) {
          if (expected_datagrams.empty() || expected_datagrams.front() != datagram) {
            Broken("the peer got a datagram that was not sent");
          }
          expected_datagrams.pop_front();
        }
      }
      if (!expected_datagrams.empty()) Broken("a datagram that was sent never came");
    }
    socket->wsClose();
    PumpPending();
    if (socket->State() != Sck_Closed || socket->SocketHandle() != -1) {
      Broken("the socket is not closed after wsClose");
    }
  }
  // Reset, so the socket's own side, which closed first, leaves no TIME_WAIT holding
  // an ephemeral port; at thousands of inputs a second those would run out.
  CloseFd(peer.stream, true);
  CheckNothingLeft();
}

}  // namespace
}  // namespace KorvexLib::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KorvexLib::fuzz::Run(data, size);
  return 0;
}
