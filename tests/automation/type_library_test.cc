/*
 * Compares the library's type description, meaning its interfaces, members, parameters, classes
 * and GUIDs, with expectations written out by hand. Two tables of expected DISPIDs drive the first
 * tests: one goes from each row to the member it names, the next compares totals so that nothing
 * extra can hide, and a third uses the size of the second table to find where the added socket
 * members begin. The remaining tests state their expectations inline and also exercise the
 * look-ups by GUID and by name. The tests keep no state between them, so they can run in any
 * order.
 */
#include "automation/type_library.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace KorvexLib {
namespace {

// One expected member. Interface, name and kind together identify it: a property that can be read
// and written takes two rows with the same number, such as TimeOut with L and G, both 0x68030000.
struct DispidRow {
  const char* interface;
  const char* member;
  MemberKind kind;
  int32_t dispid;
};

constexpr MemberKind M = MemberKind::kMethod;
constexpr MemberKind G = MemberKind::kGet;
constexpr MemberKind L = MemberKind::kLet;

// Transcribed once from the system's description, member by member.
const DispidRow kDispids[] = {
    {"_kxSubclass", "WindowProc", M, 0x60030000},
    {"_kxWinsockInfo", "WinsockStarted", G, 0x68030008},
    {"_kxWinsockInfo", "WinsockDescription", G, 0x68030007},
    {"_kxWinsockInfo", "WinsockSystemStatus", G, 0x68030006},
    {"_kxWinsockInfo", "WinsockLibrary", G, 0x68030005},
    {"_kxWinsockInfo", "MessageHandle", G, 0x68030004},
    {"_kxWinsockInfo", "VersionMajor", G, 0x68030003},
    {"_kxWinsockInfo", "VersionMinor", G, 0x68030002},
    {"_kxWinsockInfo", "MaximumSockets", G, 0x68030001},
    {"_kxWinsockInfo", "MaximumUDPData", G, 0x68030000},
    {"_kxWinsockInfo", "GetLocalIP", M, 0x60030009},
    {"_kxWinsockInfo", "GetLocalMachineName", M, 0x6003000A},
    {"_kxDNS", "TimeOut", L, 0x68030000},
    {"_kxDNS", "TimeOut", G, 0x68030000},
    {"_kxDNS", "CancelDNS", M, 0x60030005},
    {"_kxDNS", "DNS", M, 0x60030006},
    {"_kxDNS", "IsIPAddress", M, 0x60030009},
    {"_kxDNSNotify", "DNSNotify", M, 0x60030000},
    {"_kxSocketEvent", "Opened", M, 0x60030000},
    {"_kxSocketEvent", "Closed", M, 0x60030001},
    {"_kxSocketEvent", "Error", M, 0x60030002},
    {"_kxSocketEvent", "AcceptConnection", M, 0x60030003},
    {"_kxSocketEvent", "DNSLookUpStarted", M, 0x60030004},
    {"_kxSocketEvent", "DNSLookUpDone", M, 0x60030005},
    {"_kxSocketEvent", "StateChanged", M, 0x60030006},
    {"_kxSocketEvent", "SocketChanged", M, 0x60030007},
    {"_kxSocketEvent", "DataRead", M, 0x60030008},
    {"_kxSocketEvent", "Binded", M, 0x60030009},
    {"_kxSocketEvent", "thiskxSocket", M, 0x6003000A},
    {"__kxSocket", "Opened", M, 1},
    {"__kxSocket", "Closed", M, 2},
    {"__kxSocket", "Error", M, 3},
    {"__kxSocket", "AcceptConnection", M, 4},
    {"__kxSocket", "DNSLookUpStarted", M, 6},
    {"__kxSocket", "DNSLookUpDone", M, 5},
    {"__kxSocket", "StateChanged", M, 7},
    {"__kxSocket", "SocketChanged", M, 8},
    {"__kxSocket", "DataRead", M, 9},
    {"__kxSocket", "Binded", M, 10},
    {"_kxSocket", "SetEventInterface", M, 0x60030045},
    {"_kxSocket", "wsOpen", M, 0x60030049},
    {"_kxSocket", "wsClose", M, 0x6003004A},
    {"_kxSocket", "wsBindListen", M, 0x6003004B},
    {"_kxSocket", "wsSend", M, 0x6003004C},
    {"_kxSocket", "wsSendEx", M, 0x6003004D},
    {"_kxSocket", "wsAccept", M, 0x6003004E},
    {"_kxSocket", "wsGet", M, 0x6003004F},
    {"_kxSocket", "FlushBuffer", M, 0x6003005C},
    {"_kxSocket", "BufferExists", M, 0x6003005D},
    {"_kxSocket", "SaveBufferToFile", M, 0x6003005E},
    {"_kxSocket", "LocalPort", L, 0x6803002D},
    {"_kxSocket", "LocalPort", G, 0x6803002D},
    {"_kxSocket", "LocalPeer", G, 0x6803002C},
    {"_kxSocket", "RemotePort", L, 0x6803002B},
    {"_kxSocket", "RemotePort", G, 0x6803002B},
    {"_kxSocket", "RemotePeer", L, 0x6803002A},
    {"_kxSocket", "RemotePeer", G, 0x6803002A},
    {"_kxSocket", "RemoteIP", G, 0x68030029},
    {"_kxSocket", "UseByteCount", L, 0x68030028},
    {"_kxSocket", "UseByteCount", G, 0x68030028},
    {"_kxSocket", "UseEvents", L, 0x68030027},
    {"_kxSocket", "UseEvents", G, 0x68030027},
    {"_kxSocket", "UseBuffer", L, 0x68030026},
    {"_kxSocket", "UseBuffer", G, 0x68030026},
    {"_kxSocket", "UseSocketOptionInheritance", G, 0x68030025},
    {"_kxSocket", "UseSocketOptionInheritance", L, 0x68030025},
    {"_kxSocket", "ConnectionTimeout", L, 0x68030024},
    {"_kxSocket", "ConnectionTimeout", G, 0x68030024},
    {"_kxSocket", "DNSTimeout", G, 0x68030023},
    {"_kxSocket", "DNSTimeout", L, 0x68030023},
    {"_kxSocket", "State", G, 0x68030022},
    {"_kxSocket", "StateDescription", G, 0x68030021},
    {"_kxSocket", "Protocol", G, 0x68030020},
    {"_kxSocket", "Protocol", L, 0x68030020},
    {"_kxSocket", "IsWriteable", G, 0x6803001F},
    {"_kxSocket", "IsReadable", G, 0x6803001E},
    {"_kxSocket", "BytesSent", G, 0x6803001D},
    {"_kxSocket", "BytesReceived", G, 0x6803001C},
    {"_kxSocket", "SocketHandle", G, 0x6803001B},
    {"_kxSocket", "AcceptQueue", G, 0x6803001A},
    {"_kxSocket", "AcceptQueue", L, 0x6803001A},
    {"_kxSocket", "KeepAlive", G, 0x68030019},
    {"_kxSocket", "KeepAlive", L, 0x68030019},
    {"_kxSocket", "Broadcast", G, 0x68030018},
    {"_kxSocket", "Broadcast", L, 0x68030018},
    {"_kxSocket", "Linger", G, 0x68030017},
    {"_kxSocket", "Linger", L, 0x68030017},
    {"_kxSocket", "OOBInLine", G, 0x68030016},
    {"_kxSocket", "OOBInLine", L, 0x68030016},
    {"_kxSocket", "ReUseAddress", G, 0x68030015},
    {"_kxSocket", "ReUseAddress", L, 0x68030015},
    {"_kxSocket", "DontRoute", G, 0x68030014},
    {"_kxSocket", "DontRoute", L, 0x68030014},
    {"_kxSocket", "ReceiveBufferLength", G, 0x68030013},
    {"_kxSocket", "ReceiveBufferLength", L, 0x68030013},
    {"_kxSocket", "SendBufferLength", G, 0x68030012},
    {"_kxSocket", "SendBufferLength", L, 0x68030012},
    {"_kxSocket", "ReceiveTimeout", G, 0x68030011},
    {"_kxSocket", "ReceiveTimeout", L, 0x68030011},
    {"_kxSocket", "SendTimeout", G, 0x68030010},
    {"_kxSocket", "SendTimeout", L, 0x68030010},
    {"_kxSocket", "TcpNoDelay", G, 0x6803000F},
    {"_kxSocket", "TcpNoDelay", L, 0x6803000F},
    {"_kxSocket", "UseSOCKS", G, 0x6803000E},
    {"_kxSocket", "UseSOCKS", L, 0x6803000E},
    {"_kxSocket", "SOCKSHost", G, 0x6803000D},
    {"_kxSocket", "SOCKSHost", L, 0x6803000D},
    {"_kxSocket", "SOCKSHostIP", G, 0x6803000C},
    {"_kxSocket", "SOCKSPort", G, 0x6803000B},
    {"_kxSocket", "SOCKSPort", L, 0x6803000B},
    {"_kxSocket", "SOCKSProtocol", G, 0x6803000A},
    {"_kxSocket", "SOCKSProtocol", L, 0x6803000A},
    {"_kxSocket", "SOCKSMethod", G, 0x68030009},
    {"_kxSocket", "SOCKSMethod", L, 0x68030009},
    {"_kxSocket", "SOCKSTimeout", G, 0x68030008},
    {"_kxSocket", "SOCKSTimeout", L, 0x68030008},
    {"_kxSocket", "SOCKSUserName", G, 0x68030007},
    {"_kxSocket", "SOCKSUserName", L, 0x68030007},
    {"_kxSocket", "SOCKSPassWord", G, 0x68030006},
    {"_kxSocket", "SOCKSPassWord", L, 0x68030006},
    {"_kxSocket", "SOCKSBindedIP", G, 0x68030005},
    {"_kxSocket", "SOCKSBindedPort", G, 0x68030004},
    {"_kxSocket", "SOCKSSeenIP", G, 0x68030003},
    {"_kxSocket", "SOCKSSeenPort", G, 0x68030002},
    {"_kxSocket", "SOCKSIndirectHost", G, 0x68030001},
    {"_kxSocket", "SOCKSIndirectPort", G, 0x68030000},
};

// The members we added ourselves: after the documented ones, numbered from 0x68030100
// (0x60030100 on the other interfaces) in the order added.
const DispidRow kOwnDispids[] = {
    {"_kxSocket", "SOCKSRemoteDNS", G, 0x68030100},
    {"_kxSocket", "SOCKSRemoteDNS", L, 0x68030100},
    {"_kxSocket", "PreferIPv6", G, 0x68030101},
    {"_kxSocket", "PreferIPv6", L, 0x68030101},
    {"_kxSocket", "DualStack", G, 0x68030102},
    {"_kxSocket", "DualStack", L, 0x68030102},
};

// Compares characters, case included, so "_kxSocket" and "__kxSocket" stay apart by their one
// underscore. Gives null when no interface has the name, which the caller must check before using
// the result.
const InterfaceInfo* InterfaceNamed(std::string_view name) {
  for (const InterfaceInfo* info : TypeLibrary().interfaces) {
    if (name == info->name) return info;
  }
  return nullptr;
}

TEST(TypeLibrary, EveryDispidIsTheDocumentedOne) {
  // Both tables go through the same check, so a member added to the library needs a row in
  // kOwnDispids with its number.
  std::vector<DispidRow> rows(std::begin(kDispids), std::end(kDispids));
  rows.insert(rows.end(), std::begin(kOwnDispids), std::end(kOwnDispids));
  for (const DispidRow& row : rows) {
    const InterfaceInfo* info = InterfaceNamed(row.interface);
    // Fatal, because info is dereferenced just below; an unknown interface therefore ends the test
    // and leaves the later rows unchecked. The other checks in the loop are not fatal and let it
    // report several wrong rows in one run.
    ASSERT_NE(info, nullptr) << row.interface;
    // Counts matches instead of stopping at the first: 0 means the member is missing or has
    // another kind, 2 means it is described twice. A Get and Let pair doesn't count double, since
    // the kind must match as well.
    int found = 0;
    for (const MemberInfo& member : info->members) {
      if (std::string_view(member.name) == row.member && member.kind == row.kind) {
        ++found;
        EXPECT_EQ(member.dispid, row.dispid) << row.interface << "." << row.member;
      }
    }
    EXPECT_EQ(found, 1) << row.interface << "." << row.member;
  }
}

// The other half of the test above. That one finds each row exactly once, so with equal totals
// there is no room for a member without a row. This relies on the rows being distinct: a row
// entered twice would still pass above but make the expected total here one too high.
TEST(TypeLibrary, HasNoMemberBeyondTheDocumentedOnesAndOurOwn) {
  std::size_t members = 0;
  for (const InterfaceInfo* info : TypeLibrary().interfaces) members += info->members.size();
  EXPECT_EQ(members, std::size(kDispids) + std::size(kOwnDispids));
}

TEST(TypeLibrary, SocketPropertiesThenMethodsInInterfaceOrder) {
  const auto& members = Interface_kxSocket().members;
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(std::string(members.front().name), "LocalPort");
  EXPECT_EQ(members.front().kind, MemberKind::kLet);
  // The documented members end with SaveBufferToFile; ours follow, in the order added,
  // their DISPIDs never falling and clear of the documented numbers.
  const std::size_t documented = members.size() - std::size(kOwnDispids);
  // The boundary is found by subtracting the number of rows in kOwnDispids, which works because
  // each of its six rows belongs to _kxSocket. A row there for another interface would move the
  // boundary too far forward and make this check look at the wrong member.
  EXPECT_EQ(std::string(members[documented - 1].name), "SaveBufferToFile");
  // Starts at the first number given to added members, so the first comparison also proves that
  // they begin no lower. Equality must pass, because a Get and its Let share a number: 0x68030100,
  // 0x68030100, 0x68030101 and so on.
  int32_t last_own = 0x68030100;
  for (std::size_t i = documented; i < members.size(); ++i) {
    EXPECT_GE(members[i].dispid, last_own) << members[i].name;
    last_own = members[i].dispid;
  }
  // Property DISPIDs never rise, method DISPIDs never fall, methods after properties.
  int32_t last_property = 0x7FFFFFFF;
  // Both starting values lie outside the documented numbers, so the first member of each sort
  // passes: LocalPort's 0x6803002D is below 0x7FFFFFFF, and SetEventInterface's 0x60030045 is
  // above 0.
  int32_t last_method = 0;
  bool in_methods = false;
  // Stops at the boundary because the added members are properties that come after the methods;
  // including them would trip the in_methods check.
  for (const MemberInfo& member : members.first(documented)) {
    if (member.kind == MemberKind::kMethod) {
      in_methods = true;
      // Strictly greater, since a method has a single entry and its number can't repeat. Gaps are
      // allowed, as from 0x60030045 to 0x60030049.
      EXPECT_GT(member.dispid, last_method) << member.name;
      last_method = member.dispid;
    } else {
      EXPECT_FALSE(in_methods) << member.name;
      // Equal numbers are allowed for the two halves of one property: LocalPort appears twice with
      // 0x6803002D before LocalPeer goes down to 0x6803002C.
      EXPECT_LE(member.dispid, last_property) << member.name;
      last_property = member.dispid;
    }
  }
}

TEST(TypeLibrary, ParametersCarryTheirPassingAndDefaults) {
  // Finds a member by name alone, taking the first match whatever its kind, which is enough for
  // the methods looked up here. On a miss it records a failure and returns the first member,
  // because a lambda that returns a value can't use the fatal ASSERT macros. Checks that follow a
  // miss then describe the wrong member, so read the earliest failure first.
  auto find = [](const InterfaceInfo& info, std::string_view name) -> const MemberInfo& {
    for (const MemberInfo& member : info.members) {
      if (name == member.name) return member;
    }
    ADD_FAILURE() << name;
    return info.members.front();
  };
  const MemberInfo& send = find(Interface_kxSocket(), "wsSend");
  // Fatal, because the lines below index up to params[4].
  ASSERT_EQ(send.params.size(), 5u);
  EXPECT_TRUE(send.params[0].by_ref);
  EXPECT_FALSE(send.params[0].optional);
  // Automation's True is -1, not 1, so the default is compared as that number.
  EXPECT_EQ(send.params[4].default_value.number, -1);  // IgnoreError True for wsSend
  const MemberInfo& send_ex = find(Interface_kxSocket(), "wsSendEx");
  EXPECT_EQ(send_ex.params[2].default_value.number, 0);  // and False for wsSendEx
  const MemberInfo& get = find(Interface_kxSocket(), "wsGet");
  EXPECT_TRUE(get.params[0].by_ref);
  EXPECT_FALSE(get.params[1].by_ref);  // WantDataLen by value
  EXPECT_TRUE(get.params[2].by_ref);
  const MemberInfo& dns = find(Interface_kxDNS(), "DNS");
  EXPECT_TRUE(dns.params[0].by_ref);
  EXPECT_EQ(std::string(dns.params[1].type.name), "_kxDNSNotify");
  const MemberInfo& notify = find(Interface_kxDNSNotify(), "DNSNotify");
  // Fixes the length before the last two entries are indexed: of the eleven parameters, the final
  // one may be left out and the one before it may not.
  ASSERT_EQ(notify.params.size(), 11u);
  EXPECT_TRUE(notify.params[10].optional);
  EXPECT_FALSE(notify.params[9].optional);
  // Source events 1 to 8 pass by reference, DataRead and Binded by value but Data.
  for (const MemberInfo& event : Interface__kxSocket().members) {
    for (const ParamInfo& param : event.params) {
      // Relies on the small DISPIDs of __kxSocket, 1 to 10, with DataRead at 9 and Binded at 10.
      // The same test on _kxSocketEvent would not work, since its numbers start at 0x60030000.
      bool by_ref = event.dispid <= 8 || std::string_view(param.name) == "Data";
      EXPECT_EQ(param.by_ref, by_ref) << event.name << " " << param.name;
    }
  }
}

TEST(TypeLibrary, ClassesHaveTheirInterfacesAndFlags) {
  const LibraryInfo& library = TypeLibrary();
  EXPECT_EQ(std::string(library.name), "KorvexLib");
  EXPECT_EQ(std::string(library.help), "Korvex 1.0");
  EXPECT_EQ(library.major_version, 1);
  EXPECT_EQ(library.minor_version, 0);
  EXPECT_FALSE(ClassKxSubclass().can_create);
  EXPECT_TRUE(ClassKxWinsockInfo().can_create);
  EXPECT_TRUE(ClassKxWinsockInfo().app_object);
  EXPECT_TRUE(ClassKxWinsockInfo().predeclared);
  std::vector<std::string> socket_interfaces;
  for (const ClassInterface& entry : ClassKxSocket().interfaces) {
    // Turns each entry into one text, so that a single comparison covers names, order and both
    // flags. Two entries are marked default, one among the plain interfaces and one among the
    // sources.
    socket_interfaces.push_back(std::string(entry.interface->name) +
                                (entry.is_source ? " source" : "") +
                                (entry.is_default ? " default" : ""));
  }
  EXPECT_EQ(socket_interfaces,
            (std::vector<std::string>{"_kxSocket default", "_kxDNSNotify", "_kxSubclass",
                                      "_kxSocketEvent", "__kxSocket source default"}));
  EXPECT_EQ(std::string(DefaultInterface(ClassKxDNS()).name), "_kxDNS");
}

TEST(TypeLibrary, GuidsAreDistinctAndReadBack) {
  // One set holds the GUIDs of the library, the classes and the interfaces, so a clash between
  // different sorts is caught too. The insert's second value is false when the text was already
  // there.
  std::set<std::string> seen{GuidToString(TypeLibrary().guid)};
  for (const ClassInfo* info : TypeLibrary().classes) {
    EXPECT_TRUE(seen.insert(GuidToString(info->clsid)).second) << info->name;
    // Compares addresses: the look-up must return the very entry in the library's list, not an
    // equal copy.
    EXPECT_EQ(FindClassById(info->clsid), info);
  }
  for (const InterfaceInfo* info : TypeLibrary().interfaces) {
    std::string text = GuidToString(info->iid);
    EXPECT_TRUE(seen.insert(text).second) << info->name;
    EXPECT_EQ(ParseGuid(text), info->iid);
    EXPECT_EQ(FindInterfaceById(info->iid), info);
  }
  // Braces are optional and the case of the digits doesn't matter: this form and the next give the
  // same GUID.
  EXPECT_EQ(ParseGuid("2717F198-3837-4E14-82A3-313763D40B57"), kClsidKxSocket);
  EXPECT_EQ(ParseGuid("{2717f198-3837-4e14-82a3-313763d40b57}"), kClsidKxSocket);
  // Three malformed texts: the last group one digit short, a plus sign where a hyphen belongs, and
  // the right length but with letters that aren't hexadecimal.
  EXPECT_FALSE(ParseGuid("{2717f198-3837-4e14-82a3-313763d40b5}"));
  EXPECT_FALSE(ParseGuid("{2717f198+3837-4e14-82a3-313763d40b57}"));
  EXPECT_FALSE(ParseGuid("{2717f198-3837-4e14-82a3-313763d40bzz}"));
}

TEST(TypeLibrary, ClassesByNameInAnyCase) {
  EXPECT_EQ(FindClassByName(u"KorvexLib.kxSocket"), &ClassKxSocket());
  EXPECT_EQ(FindClassByName(u"korvexlib.KXSOCKET"), &ClassKxSocket());
  // The library prefix may be left out, but when a prefix is present it has to match, as the last
  // case below shows. A prefix with nothing after it finds no class.
  EXPECT_EQ(FindClassByName(u"kxDNS"), &ClassKxDNS());
  EXPECT_EQ(FindClassByName(u"KorvexLib.kxNothing"), nullptr);
  EXPECT_EQ(FindClassByName(u"KorvexLib."), nullptr);
  EXPECT_EQ(FindClassByName(u"Other.kxSocket"), nullptr);
}

}  // namespace
}  // namespace KorvexLib
