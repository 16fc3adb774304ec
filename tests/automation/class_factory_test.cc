// Making objects late-bound: CreateObject by name and GUID, the application object,
// interface views, and the exported entry points as a host that loads the library at
// run time uses them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <korvex/automation.h>
#include <korvex/korvex.h>

#include <string>
#include <thread>

#include "automation/script_object.h"

namespace KorvexLib {
namespace {

// Checks how library objects are made and reached: by class name or GUID, through a thread's
// application object, through QueryInterface views, and through class factories taken from the
// loaded library. A table of names and expected codes feeds one parameterised test, and the
// ClassFactory tests cover the rest of the in-process calls. The EntryPoints tests look the
// exported functions up with dlsym and follow DllCanUnloadNow as factories, objects and locks come
// and go. Its answer depends on everything still alive, so each of those tests has to release what
// it took before it ends.
struct CreateCase {
  std::u16string name;
  // The exact code CreateObject must return; the rows tell three kinds of refusal apart, so a
  // generic failure would not do.
  HRESULT code;
  const char* class_name;  // of the object made, when one is
};

// With lower set, the hexadecimal letters are folded, so that one table row shows a class GUID is
// recognised in either case.
std::u16string GuidText(const Guid& guid, bool lower) {
  std::string text = GuidToString(guid);
  if (lower) {
    // The cast to unsigned char comes first because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return FromUtf8(text);
}

std::vector<CreateCase> CreateCases() {
  // Names work with or without the library prefix and in any case. A known class that cannot be
  // created gives CLASS_E_CLASSNOTAVAILABLE by name and by GUID alike. Text that names nothing,
  // malformed braces included, gives CO_E_CLASSSTRING, while a well-formed GUID that is no class
  // gives REGDB_E_CLASSNOTREG.
  return {
      {u"KorvexLib.kxSocket", S_OK, "kxSocket"},
      {u"korvexlib.KXSOCKET", S_OK, "kxSocket"},
      {u"kxDNS", S_OK, "kxDNS"},
      {u"KorvexLib.kxDNSNotify", S_OK, "kxDNSNotify"},
      {u"KorvexLib.kxSocketEvent", S_OK, "kxSocketEvent"},
      {u"KorvexLib.kxWinsockInfo", S_OK, "kxWinsockInfo"},
      {GuidText(kClsidKxSocket, false), S_OK, "kxSocket"},
      {GuidText(kClsidKxDNS, true), S_OK, "kxDNS"},
      {u"KorvexLib.kxSubclass", CLASS_E_CLASSNOTAVAILABLE, nullptr},
      {GuidText(kClsidKxSubclass, false), CLASS_E_CLASSNOTAVAILABLE, nullptr},
      {u"KorvexLib.kxNothing", CO_E_CLASSSTRING, nullptr},
      {u"KorvexLib.", CO_E_CLASSSTRING, nullptr},
      {u"", CO_E_CLASSSTRING, nullptr},
      {u"{not-a-guid}", CO_E_CLASSSTRING, nullptr},
      {GuidText(kIid_kxSocket, false), REGDB_E_CLASSNOTREG, nullptr},  // an interface's
  };
}

class CreateObjectByName : public testing::TestWithParam<CreateCase> {};

TEST_P(CreateObjectByName, MakesTheClassOrSaysWhyNot) {
  const CreateCase& c = GetParam();
  Ref<RefCounted> object;
  EXPECT_EQ(CreateObject(c.name, &object), c.code) << ToUtf8(c.name);
  // A null class_name marks a row that must fail, and then no object may be handed out either.
  if (!c.class_name) {
    EXPECT_FALSE(object);
    return;
  }
  ASSERT_TRUE(object);
  ASSERT_NE(ClassOf(*object), nullptr);
  EXPECT_STREQ(ClassOf(*object)->name, c.class_name);
}

INSTANTIATE_TEST_SUITE_P(Names, CreateObjectByName, testing::ValuesIn(CreateCases()));

TEST(ClassFactory, ByGuidAsWellAsByText) {
  Ref<RefCounted> object;
  ASSERT_EQ(CreateObjectById(kClsidKxDNSNotify, &object), S_OK);
  EXPECT_STREQ(ClassOf(*object)->name, "kxDNSNotify");
  // The reference still holds the kxDNSNotify made above, so the null check at the end shows that
  // a failed call clears the output instead of leaving the earlier object in it.
  EXPECT_EQ(CreateObjectById(kClsidKxSubclass, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(CreateObjectById(kLibraryGuid, &object), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(object);
}

TEST(ClassFactory, TheApplicationObjectIsOnePerThreadAndMatchesMadeOnes) {
  Ref<RefCounted> app, again, made;
  ASSERT_EQ(GetAppObject(u"kxWinsockInfo", &app), S_OK);
  ASSERT_EQ(GetAppObject(u"KorvexLib.KXWINSOCKINFO", &again), S_OK);
  // Identity is compared by address: both spellings of the name must lead to one object, whereas
  // CreateObject below must make a separate one.
  EXPECT_EQ(app.get(), again.get());
  ASSERT_EQ(CreateObject(u"kxWinsockInfo", &made), S_OK);
  EXPECT_NE(made.get(), app.get());
  // A separately made object has to report the same values as the application object, so a host
  // may use either.
  for (const char16_t* name :
       {u"WinsockStarted", u"VersionMajor", u"VersionMinor", u"MaximumUDPData", u"WinsockLibrary",
        u"WinsockSystemStatus", u"MessageHandle", u"MaximumSockets"}) {
    EXPECT_EQ(Get(*app, name), Get(*made, name)) << ToUtf8(name);
  }
  EXPECT_EQ(VariantText(Get(*app, u"VersionMajor")), "2");
  EXPECT_EQ(VariantText(Get(*app, u"WinsockStarted")), "True");

  // Another thread has its own.
  RefCounted* other_thread_app = nullptr;
  std::thread other([&] {
    Ref<RefCounted> own;
    // Only the address leaves the thread, because the reference in own ends with the lambda. It is
    // compared and never dereferenced. The first object is still held by app, so a different one
    // cannot share its address.
    if (GetAppObject(u"kxWinsockInfo", &own) == S_OK) other_thread_app = own.get();
  });
  other.join();
  EXPECT_NE(other_thread_app, nullptr);
  EXPECT_NE(other_thread_app, app.get());

  Ref<RefCounted> none;
  // A real class without an application object is told apart from a name that is no class at all.
  EXPECT_EQ(GetAppObject(u"kxSocket", &none), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(GetAppObject(u"kxNothing", &none), CO_E_CLASSSTRING);
}

TEST(ClassFactory, SecondaryInterfacesAreReachedByTheirGuid) {
  Ref<RefCounted> socket;
  ASSERT_EQ(CreateObject(u"kxSocket", &socket), S_OK);
  Ref<RefCounted> view;
  ASSERT_EQ(QueryInterface(socket, kIid_kxDNSNotify, &view), S_OK);
  ASSERT_TRUE(view);
  int32_t dispid = 0;
  // The view numbers its members by its own interface, so DNSNotify has the first number here and
  // wsOpen, a member of the socket's main interface, is not found.
  EXPECT_EQ(GetIDsOfNames(*view, u"DNSNotify", &dispid), S_OK);
  EXPECT_EQ(dispid, 0x60030000);
  EXPECT_EQ(GetIDsOfNames(*view, u"wsOpen", &dispid), DISP_E_UNKNOWNNAME)
      << "a view has only its interface's members";
  // Through the sink view the same number is the sink's Opened, not DNSNotify.
  Ref<RefCounted> sink_view;
  ASSERT_EQ(QueryInterface(socket, kIid_kxSocketEvent, &sink_view), S_OK);
  EXPECT_EQ(GetIDsOfNames(*sink_view, u"Opened", &dispid), S_OK);
  EXPECT_EQ(dispid, 0x60030000);

  Ref<RefCounted> same;
  EXPECT_EQ(QueryInterface(socket, kIid_kxSocket, &same), S_OK);
  EXPECT_EQ(same.get(), socket.get());
  EXPECT_EQ(QueryInterface(view, kIidDispatch, &same), S_OK);
  EXPECT_EQ(same.get(), socket.get()) << "the dispatch view of a view is the object";
  // The reference holds the socket when these two refusals come, so the final check shows that a
  // failed query empties it.
  EXPECT_EQ(QueryInterface(socket, kIid_kxDNS, &same), E_NOINTERFACE);
  EXPECT_EQ(QueryInterface(socket, kIid__kxSocket, &same), E_NOINTERFACE)
      << "the source interface is the sinks', reached by Advise";
  EXPECT_FALSE(same);
}

// The entry points, as a host that loaded the library with dlopen calls them.
class EntryPoints : public testing::Test {
 protected:
  using GetClassObject = HRESULT (*)(const Guid*, const Guid*, void**);
  using CanUnloadNow = HRESULT (*)();
  using Register = HRESULT (*)();

  void SetUp() override {
    handle_ = dlopen("libkorvex.so.2", RTLD_NOW);
    ASSERT_NE(handle_, nullptr) << dlerror();
    get_class_object_ = reinterpret_cast<GetClassObject>(dlsym(handle_, "DllGetClassObject"));
    can_unload_now_ = reinterpret_cast<CanUnloadNow>(dlsym(handle_, "DllCanUnloadNow"));
    register_ = reinterpret_cast<Register>(dlsym(handle_, "DllRegisterServer"));
    unregister_ = reinterpret_cast<Register>(dlsym(handle_, "DllUnregisterServer"));
    ASSERT_TRUE(get_class_object_ && can_unload_now_ && register_ && unregister_);
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
  }

  // The caller owns the returned factory and must Release it. The check inside is not fatal, so a
  // failure can return null, which is why each test asserts the pointer before using it.
  ClassFactory* Factory(const Guid& clsid) {
    void* pointer = nullptr;
    EXPECT_EQ(get_class_object_(&clsid, &kIidClassFactory, &pointer), S_OK);
    return static_cast<ClassFactory*>(pointer);
  }

  void* handle_ = nullptr;
  GetClassObject get_class_object_ = nullptr;
  CanUnloadNow can_unload_now_ = nullptr;
  Register register_ = nullptr;
  Register unregister_ = nullptr;
};

TEST_F(EntryPoints, AFactoryFromTheLoadedLibraryMakesWorkingObjects) {
  ASSERT_EQ(can_unload_now_(), S_OK) << "nothing alive before the test";
  ClassFactory* factory = Factory(kClsidKxDNS);
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(can_unload_now_(), S_FALSE) << "a factory is alive";

  Ref<RefCounted> resolver;
  ASSERT_EQ(factory->CreateInstance(nullptr, kIidDispatch, &resolver), S_OK);
  Variant result;
  const Variant address[] = {Variant(u"127.0.0.1")};
  ASSERT_EQ(InvokeByName(*resolver, u"IsIPAddress", kInvokeMethod, address, &result).code, S_OK);
  EXPECT_EQ(result.boolean(), kTrue);

  Ref<RefCounted> by_interface;
  // The factory can hand out a secondary interface directly. The view has WindowProc but not the
  // resolver's own TimeOut.
  EXPECT_EQ(factory->CreateInstance(nullptr, kIid_kxSubclass, &by_interface), S_OK);
  int32_t dispid = 0;
  EXPECT_EQ(GetIDsOfNames(*by_interface, u"WindowProc", &dispid), S_OK);
  EXPECT_EQ(GetIDsOfNames(*by_interface, u"TimeOut", &dispid), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(factory->CreateInstance(nullptr, kIid_kxSocket, &by_interface), E_NOINTERFACE);
  // A non-null outer object asks for aggregation, which the factory refuses.
  EXPECT_EQ(factory->CreateInstance(resolver.get(), kIidDispatch, &by_interface),
            CLASS_E_NOAGGREGATION);
  // The view is dropped first, so that after the factory's release the resolver alone accounts for
  // the S_FALSE.
  by_interface.Reset();

  factory->Release();
  EXPECT_EQ(can_unload_now_(), S_FALSE) << "an object is alive";
  resolver.Reset();
  EXPECT_EQ(can_unload_now_(), S_OK);
}

TEST_F(EntryPoints, ALockKeepsTheLibraryLoadedOnAnyThread) {
  ClassFactory* factory = Factory(kClsidKxSocket);
  ASSERT_NE(factory, nullptr);
  // The lock must outlive the factory it was taken through, which is released on the next line.
  EXPECT_EQ(factory->LockServer(true), S_OK);
  factory->Release();
  EXPECT_EQ(can_unload_now_(), S_FALSE) << "locked";
  // Starts as the opposite of the expected answer, so a call that never ran would be noticed.
  HRESULT seen_elsewhere = S_OK;
  std::thread other([&] { seen_elsewhere = can_unload_now_(); });
  other.join();
  EXPECT_EQ(seen_elsewhere, S_FALSE);
  // The lock is undone through a second factory, as hosts do.
  ClassFactory* second = Factory(kClsidKxSocket);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->LockServer(false), S_OK);
  EXPECT_EQ(second->LockServer(false), S_OK) << "an extra unlock is harmless";
  second->Release();
  // The extra unlock must not have left a negative count or any other trace: the library is simply
  // unloadable again.
  EXPECT_EQ(can_unload_now_(), S_OK);
}

TEST_F(EntryPoints, RefuseWhatTheyCannotHandOut) {
  // Starts non-null, so the null seen after the first refusal must have been written by the call.
  void* pointer = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_class_object_(&kClsidKxSubclass, &kIidClassFactory, &pointer),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(pointer, nullptr);
  EXPECT_EQ(get_class_object_(&kLibraryGuid, &kIidClassFactory, &pointer),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(get_class_object_(&kClsidKxSocket, &kIidDispatch, &pointer), E_NOINTERFACE);
  EXPECT_EQ(get_class_object_(&kClsidKxSocket, nullptr, &pointer), E_INVALIDARG);
  EXPECT_EQ(get_class_object_(&kClsidKxSocket, &kIidClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(pointer, nullptr);
  // Registration writes nothing and succeeds.
  EXPECT_EQ(register_(), S_OK);
  EXPECT_EQ(unregister_(), S_OK);
  // None of the refused requests may have left an object or a lock behind.
  EXPECT_EQ(can_unload_now_(), S_OK);
}

}  // namespace
}  // namespace KorvexLib
