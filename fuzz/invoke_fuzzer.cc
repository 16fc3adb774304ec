// Late-bound calls with arbitrary DISPIDs, kinds and argument lists on a kxSocket, a
// kxDNS and a kxWinsockInfo (directly or through one of their interface views):
// members from the type library or any number, any kind bits, too few or too many
// arguments of every type (references, arrays, objects, missing ones), named arguments
// right or wrong, interleaved with ticks, the message loop and the answers of a DNS
// server. Whatever the call, the dispatch layer answers with one of its codes or runs
// the member; nothing crashes, reads out of bounds or hangs, and once the objects are
// closed and released nothing is left on the message window or open.
//
// Every destination the calls can reach stays on this machine: host arguments come
// from a table of loopback addresses and names (which the DNS server below answers
// with 127.0.0.1), ports from a table of a listener of this process and closed ones,
// file names from a scratch folder. The rest of every argument is the input's.
//
// Input: a stream of commands, each a byte: the low two bits 0 to 2 make a call (the
// bytes after it choose the object, the member or DISPID, the kind and the
// arguments); 3 runs the loop, ticks, accepts connections, answers look-ups, or
// replaces the kxDNS or the kxSocket with a new one, releasing the old.
#include <fcntl.h>
#include <korvex/automation.h>
#include <korvex/memory_block.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_loopback.h"

namespace KorvexLib::fuzz {
namespace {

constexpr int kMostCommands = 32;
constexpr std::size_t kMostArguments = 8;

// A DNS server on 127.0.0.1 that answers when the input says: an A record 127.0.0.1
// for a name, a refusal, or the input's bytes as the whole reply.
class DnsServer {
 public:
  DnsServer() {
    char servers[32];
    std::snprintf(servers, sizeof servers, "127.0.0.1:%u", static_cast<unsigned>(peer_.port()));
    if (SetDnsServersForThread(servers) != 0) Broken("cannot name the DNS server");
  }

  void Answer(Input& in) {
    const uint8_t how = in.Byte();
    for (int round = 0; round < 16; ++round) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      uint8_t query[512];
      ssize_t n = recvfrom(peer_.fd(), query, sizeof query, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 12) return;
      std::vector<uint8_t> reply;
      if (how % 4 == 0) {
        reply = in.Bytes(in.Byte());
        if (reply.size() >= 2) std::memcpy(reply.data(), query, 2);
      } else if (how % 4 == 1) {
        reply.assign(query, query + n);
        reply[2] = 0x81;
        reply[3] = 0x85;  // refused
      } else if (how % 4 == 2) {
        reply.assign(query, query + n);
        reply[2] = 0x81;
        reply[3] = 0x80;
        reply[7] = 1;  // one answer
        const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        reply.insert(reply.end(), answer, answer + sizeof answer);
      } else {
        continue;  // dropped: the look-up waits for its time-out
      }
      sendto(peer_.fd(), reply.data(), reply.size(), MSG_DONTWAIT,
             reinterpret_cast<sockaddr*>(&from), length);
    }
  }

 private:
  UdpPeer peer_;
};

DnsServer& Dns() {
  static DnsServer server;
  return server;
}

const std::string& ScratchFolder() {
  static const std::string folder = [] {
    // Each input removes the files it wrote; the folder goes when the run ends. The path
    // lives in plain storage, which outlasts the string at exit.
    static char path[] = "/tmp/korvex-fuzz-XXXXXX";
    if (!mkdtemp(path)) Broken("cannot make a scratch folder");
    std::atexit([] { rmdir(path); });
    return std::string(path);
  }();
  return folder;
}

enum class Role { kOther, kHost, kPort, kFile };

// What a parameter (or a property's value) can reach outside the process.
Role RoleOf(const char* member, const char* param) {
  for (const char* name : {"RemotePeerAddress", "Host"}) {
    if (strcasecmp(param, name) == 0) return Role::kHost;
  }
  for (const char* name : {"RemotePeerPort", "LocalPeerPort"}) {
    if (strcasecmp(param, name) == 0) return Role::kPort;
  }
  if (strcasecmp(param, "PathAndFileName") == 0) return Role::kFile;
  if (strcasecmp(param, "value") == 0) {
    for (const char* name : {"RemotePeer", "SOCKSHost"}) {
      if (strcasecmp(member, name) == 0) return Role::kHost;
    }
    for (const char* name : {"RemotePort", "LocalPort", "SOCKSPort"}) {
      if (strcasecmp(member, name) == 0) return Role::kPort;
    }
  }
  return Role::kOther;
}

struct World {
  Ref<RefCounted> socket, dns, info, sink, notify;
  uint32_t block = 0;
  std::vector<int> accepted;
  std::vector<std::unique_ptr<Variant>> store;
};

Variant SafeValue(Role role, Input& in) {
  const uint8_t pick = in.Byte();
  switch (role) {
    case Role::kHost: {
      static const char16_t* const kHosts[] = {
          u"127.0.0.1", u"127.1",          u"  127.0.0.1 ", u"",
          u"127.0.0.2", u"localhost.test", u"a.b.invalid",  u"127.0.0.1\u0000evil",
          u"1\u0000",   u"127.255.255.255"};
      const std::u16string host = kHosts[pick % (sizeof kHosts / sizeof kHosts[0])];
      return Variant(host);
    }
    case Role::kPort: {
      // A listener of this process, ports where nothing listens (1 needs root; 65535 is
      // above the kernel's ephemeral range), none, and values clamped into those.
      const int32_t ports[] = {0, 1, TheListener().port, -5, 65535, 70000};
      return Variant::FromI4(ports[pick % 6]);
    }
    case Role::kFile: {
      const std::string names[] = {ScratchFolder() + "/a", ScratchFolder() + "/b", "",
                                   ScratchFolder() + "/none/c"};
      std::u16string text;
      for (char c : names[pick % 4]) text.push_back(static_cast<unsigned char>(c));
      if (pick & 0x80) text.push_back(u'\0');
      return Variant(text);
    }
    case Role::kOther:
      break;
  }
  return Variant();
}

Variant MakeArgument(Input& in, World& world) {
  const uint8_t kind = in.Byte();
  switch (kind % 8) {
    case 0: {
      const Ref<RefCounted>* objects[] = {&world.socket, &world.dns, &world.info, &world.sink,
                                          &world.notify};
      const uint8_t pick = in.Byte();
      return pick % 6 == 5 ? Variant::FromDispatch(nullptr)
                           : Variant::FromDispatch(*objects[pick % 6]);
    }
    case 1:
      return Variant::FromError(DISP_E_PARAMNOTFOUND);
    case 2: {
      // Numbers the library gives meaning to: its messages, event bits, its own block,
      // the socket's current handle.
      int32_t handle = -1;
      if (auto* socket = dynamic_cast<kxSocket*>(world.socket.get()))
        handle = socket->SocketHandle();
      const int32_t numbers[] = {
          275,    1034, 1036, 1038, 1, 2, 8, 16, 32, 21, static_cast<int32_t>(world.block),
          handle, 100,  -1,   0};
      return Variant::FromI4(numbers[in.Byte() % (sizeof numbers / sizeof numbers[0])]);
    }
    default:
      return MakeVariant(in, world.store);
  }
}

void Call(Input& in, World& world) {
  RefCounted* objects[] = {world.socket.get(), world.dns.get(), world.info.get()};
  const uint8_t which = in.Byte();
  Ref<RefCounted> target(objects[which % 3]);
  const ClassInfo* info = ClassOf(*target);
  if (!info) Broken("a library object without a class");
  if (which & 0x80) {
    // Through one interface's own view of the object.
    const ClassInterface& chosen = info->interfaces[in.Byte() % info->interfaces.size()];
    Ref<RefCounted> view;
    if (QueryInterface(target, chosen.interface->iid, &view) == S_OK && view) target = view;
  }
  std::vector<const MemberInfo*> members;
  for (const ClassInterface& ci : info->interfaces) {
    for (const MemberInfo& m : ci.interface->members) members.push_back(&m);
  }
  const uint8_t select = in.Byte();
  int32_t dispid;
  uint16_t kind;
  const MemberInfo* chosen = nullptr;
  if (select < 0xF0 && !members.empty()) {
    chosen = members[select % members.size()];
    dispid = chosen->dispid;
    kind = chosen->kind == MemberKind::kMethod ? kInvokeMethod
           : chosen->kind == MemberKind::kGet  ? kInvokeGet
                                               : kInvokeLet;
    if (select & 1) kind |= kInvokeGet;
  } else {
    dispid = (select & 1) ? in.I32() : 0x60030000 + in.Byte();
    kind = in.U16();
  }
  const uint8_t kind_bits = in.Byte();
  if (kind_bits & 0x80) kind = static_cast<uint16_t>(kind ^ (kind_bits & 0x7F));
  // Blocks on the system's resolver for the machine's own name; never from fuzz input.
  if (chosen && std::strcmp(chosen->name, "GetLocalIP") == 0) return;

  // A count byte with the high bit set gives the member's own number of arguments, and
  // with bit 6 as well they are all copies of one argument.
  const uint8_t count_byte = in.Byte();
  const std::size_t count =
      (count_byte & 0x80) && chosen ? chosen->params.size() : count_byte % (kMostArguments + 1);
  std::vector<Variant> arguments;
  if ((count_byte & 0xC0) == 0xC0 && count > 0) {
    const Variant argument = MakeArgument(in, world);
    arguments.assign(count, argument);
  } else {
    for (std::size_t i = 0; i < count; ++i) arguments.push_back(MakeArgument(in, world));
  }
  std::vector<NamedArgument> named;
  if (in.Byte() % 4 == 0 && chosen && !chosen->params.empty()) {
    const ParamInfo& param = chosen->params[in.Byte() % chosen->params.size()];
    std::u16string name;
    for (const char* c = param.name; *c; ++c) name.push_back(static_cast<char16_t>(*c));
    if (in.Byte() & 1) name = MakeText(in, 12);
    named.push_back({name, MakeArgument(in, world)});
  }

  // Every member that this DISPID can name on this class decides which arguments could
  // leave the machine; those are replaced by safe values.
  for (const MemberInfo* m : members) {
    if (m->dispid != dispid) continue;
    for (std::size_t i = 0; i < m->params.size(); ++i) {
      const Role role = RoleOf(m->name, m->params[i].name);
      if (role == Role::kOther) continue;
      if (i < arguments.size()) arguments[i] = SafeValue(role, in);
      for (NamedArgument& argument : named) {
        std::string ascii;
        for (char16_t unit : argument.name)
          ascii.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        if (strcasecmp(ascii.c_str(), m->params[i].name) == 0) argument.value = SafeValue(role, in);
      }
    }
  }
  // GetLocalIP may also be reached by a raw DISPID.
  for (const MemberInfo* m : members) {
    if (m->dispid == dispid && std::strcmp(m->name, "GetLocalIP") == 0) return;
  }

  Variant result;
  const InvokeStatus status = Invoke(*target, dispid, kind, arguments, named, &result);
  if (status.code != S_OK && status.code != DISP_E_MEMBERNOTFOUND &&
      status.code != DISP_E_TYPEMISMATCH && status.code != DISP_E_BADPARAMCOUNT &&
      status.code != DISP_E_PARAMNOTOPTIONAL && status.code != DISP_E_OVERFLOW &&
      status.code != DISP_E_PARAMNOTFOUND && status.code != E_INVALIDARG &&
      status.code != DISP_E_UNKNOWNNAME) {
    std::fprintf(stderr, "Invoke(%#x, kind %u) answered %#x\n", static_cast<unsigned>(dispid), kind,
                 static_cast<unsigned>(status.code));
    Broken("Invoke answered a code outside the dispatch layer's");
  }
  if (status.code == S_OK && status.argument != -1) Broken("a successful call names an argument");
}

void Run(const uint8_t* data, std::size_t size) {
  Input in(data, size);
  DnsServer& dns_server = Dns();
  {
    World world;
    if (CreateObject(u"KorvexLib.kxSocket", &world.socket) != S_OK ||
        CreateObject(u"kxDNS", &world.dns) != S_OK ||
        CreateObject(u"kxWinsockInfo", &world.info) != S_OK ||
        CreateObject(u"kxSocketEvent", &world.sink) != S_OK ||
        CreateObject(u"kxDNSNotify", &world.notify) != S_OK) {
      Broken("the class factory refused a creatable class");
    }
    world.block = CreateMemoryBlock(in.Byte());
    for (int command = 0; command < kMostCommands && !in.empty(); ++command) {
      const uint8_t op = in.Byte();
      if ((op & 3) != 3) {
        Call(in, world);
        continue;
      }
      switch ((op >> 2) % 6) {
        case 0:
          PumpPending();
          break;
        case 1:
          TickAndPump();
          break;
        case 2: {
          for (int round = 0; round < 4; ++round) {
            int fd = accept4(TheListener().fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            world.accepted.push_back(fd);
          }
          PumpRounds(1);
          break;
        }
        case 3:
          dns_server.Answer(in);
          PumpPending();
          break;
        case 4:
          // The last reference goes mid-way, whatever the object was doing.
          if (CreateObject(u"kxDNS", &world.dns) != S_OK) Broken("no second kxDNS");
          PumpPending();
          break;
        case 5:
          if (CreateObject(u"kxSocket", &world.socket) != S_OK) Broken("no second kxSocket");
          PumpPending();
          break;
      }
    }
    auto* socket = dynamic_cast<kxSocket*>(world.socket.get());
    auto* dns = dynamic_cast<kxDNS*>(world.dns.get());
    if (!socket || !dns) Broken("the factory made another class");
    socket->SetEventInterface(nullptr);
    socket->wsClose();
    dns->CancelDNS();
    PumpPending();
    // Connections nobody took are taken now; all are reset, so the sockets' own sides,
    // which closed first, leave no TIME_WAIT holding ephemeral ports.
    for (int round = 0; round < 256; ++round) {
      int fd = accept4(TheListener().fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      world.accepted.push_back(fd);
    }
    for (int fd : world.accepted) CloseFd(fd, true);
    (void)FreeMemoryBlock(world.block);
  }
  PumpPending();
  for (const char* name : {"/a", "/b"}) unlink((ScratchFolder() + name).c_str());
  CheckNothingLeft();
}

}  // namespace
}  // namespace KorvexLib::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KorvexLib::fuzz::Run(data, size);
  return 0;
}
