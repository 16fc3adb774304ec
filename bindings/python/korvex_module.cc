// The Python module `korvex`: a scripting host over the library's late-bound surface.
// Every attribute get, set and call of a proxy goes through GetIDsOfNames and Invoke,
// events reach Python through a host object advised on the socket's source interface,
// and nothing here calls a class's C++ members, so the module can do exactly what any
// other scripting host could. Single-threaded like the library: a proxy belongs to the
// thread that made its object.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <korvex/automation.h>
#include <korvex/message_loop.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace KorvexLib {
namespace {

// How long run() waits at most before it lets Python look at its signals, so that
// Ctrl+C reaches a script blocked in the loop.
constexpr int kSignalCheckMs = 50;

// ---------------------------------------------------------------------------------------
// Texts.

std::u16string ToUtf16(py::handle text) {
  // surrogatepass: a lone surrogate is a valid automation string and must survive.
  PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-16-le", "surrogatepass");
  if (!encoded) throw py::error_already_set();
  py::bytes holder = py::reinterpret_steal<py::bytes>(encoded);
  const char* data = PyBytes_AS_STRING(encoded);
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded));
  std::u16string wide(size / 2, u'\0');
  std::memcpy(wide.data(), data, wide.size() * 2);
  return wide;
}

py::str FromUtf16(std::u16string_view text) {
  int byte_order = -1;  // the bytes are little-endian, as ToUtf16 made them
  PyObject* decoded =
      PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text.data()),
                            static_cast<Py_ssize_t>(text.size() * 2), "surrogatepass", &byte_order);
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Errors.

// A Python exception raised by a handler or host object while the library called it. It
// crosses the library as a C++ exception (the library parks it and rethrows it out of
// the host's own call), and becomes the very same Python exception again there.
class PythonError : public std::exception {
 public:
  // Takes the current Python error indicator over; the GIL is held.
  static PythonError Fetch() {
    auto held = std::make_shared<Held>();
    PyErr_Fetch(&held->type, &held->value, &held->traceback);
    PyErr_NormalizeException(&held->type, &held->value, &held->traceback);
    if (held->traceback && held->value) PyException_SetTraceback(held->value, held->traceback);
    return PythonError(std::move(held));
  }
  // Sets it as the current Python error again; the GIL is held.
  void Restore() const {
    Py_XINCREF(held_->type);
    Py_XINCREF(held_->value);
    Py_XINCREF(held_->traceback);
    PyErr_Restore(held_->type, held_->value, held_->traceback);
  }
  const char* what() const noexcept override { return "a Python handler raised an exception"; }

 private:
  struct Held {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    ~Held() {
      // The library may drop a parked exception at thread exit, after the interpreter
      // is gone: then there is nothing left to release it to.
      if (!Py_IsInitialized()) return;
      PyGILState_STATE state = PyGILState_Ensure();
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
      PyGILState_Release(state);
    }
  };
  explicit PythonError(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

struct CodeName {
  HRESULT code;
  const char* name;
};
constexpr CodeName kCodeNames[] = {
    {S_OK, "S_OK"},
    {S_FALSE, "S_FALSE"},
    {E_NOINTERFACE, "E_NOINTERFACE"},
    {E_POINTER, "E_POINTER"},
    {E_INVALIDARG, "E_INVALIDARG"},
    {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
    {DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND"},
    {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
    {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME"},
    {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
    {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
    {DISP_E_PARAMNOTOPTIONAL, "DISP_E_PARAMNOTOPTIONAL"},
    {RPC_E_WRONG_THREAD, "RPC_E_WRONG_THREAD"},
    {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
    {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
    {CO_E_CLASSSTRING, "CO_E_CLASSSTRING"},
    {CONNECT_E_NOCONNECTION, "CONNECT_E_NOCONNECTION"},
    {CONNECT_E_CANNOTCONNECT, "CONNECT_E_CANNOTCONNECT"},
};

// Codes are shown to Python as the unsigned 32-bit numbers they are written as.
py::int_ CodeValue(HRESULT code) { return py::int_(static_cast<uint32_t>(code)); }

std::string CodeText(HRESULT code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(code));
  for (const CodeName& entry : kCodeNames) {
    if (entry.code == code) return std::string(entry.name) + " (" + hex + ")";
  }
  return hex;
}

// korvex.DispatchError and korvex.UnknownNameError, made once at import and kept for
// the life of the process (never released, so nothing touches them after the
// interpreter is gone).
PyObject* g_dispatch_error = nullptr;
PyObject* g_unknown_name_error = nullptr;

[[noreturn]] void RaiseDispatchError(InvokeStatus status, std::string_view what) {
  std::string message = std::string(what) + ": " + CodeText(status.code);
  if (status.argument >= 0) message += ", argument " + std::to_string(status.argument);
  py::handle type = status.code == DISP_E_UNKNOWNNAME ? g_unknown_name_error : g_dispatch_error;
  py::object error = type(CodeValue(status.code), status.argument, message);
  PyErr_SetObject(type.ptr(), error.ptr());
  throw py::error_already_set();
}

void Check(HRESULT code, std::string_view what) {
  if (code != S_OK) RaiseDispatchError({code, -1}, what);
}

// ---------------------------------------------------------------------------------------
// Proxies, host objects and values.

// A library object seen from Python; everything it does goes through the dispatch layer.
// ProxyFor keeps one proxy per library object, so that exactly one Python object answers
// to the garbage collector for the handlers that object's connections keep alive.
struct Proxy {
  Ref<RefCounted> object;
  // Objects belong to the thread that made them; so do their proxies.
  std::thread::id owner = std::this_thread::get_id();
  bool is_listed = false;  // the one proxy ProxyFor hands out for `object`
  explicit Proxy(Ref<RefCounted> made) : object(std::move(made)) {}
  // A copy is never the listed one, so that its end does not unlist the original.
  Proxy(const Proxy& other) : object(other.object), owner(other.owner) {}
  Proxy(Proxy&& other) noexcept : object(std::move(other.object)), owner(other.owner) {}
  Proxy& operator=(const Proxy&) = delete;
  ~Proxy();
};

// A callable member of a proxy: `sock.wsOpen`.
struct Method {
  Ref<RefCounted> object;
  int32_t dispid;
  std::string name;
  const MemberInfo* member;  // null when the object's class is not known
};

// The argument that stands for a missing optional one: korvex.Missing.
struct MissingArgument {};

class PythonObject;

// A Python object handed to the library so that it can call it by member name
// (korvex.HostObject). One wrapper per PythonObject, so the garbage collector can be
// told exactly which Python object the wrapper keeps alive.
struct HostObject {
  Ref<PythonObject> object;
};

// The caller's handle on a connection of a handler to a library object's events
// (korvex.WithEvents). The connection belongs to the object, not to this handle: it lasts
// until Unadvise() or the object's end, whether or not the handle is kept. The handle
// holds the object's proxy as a Python reference, so the collector sees that link.
struct Events {
  py::object proxy;
  Guid source_iid;
  uint32_t cookie = 0;
  void Unadvise();
};

Variant ToVariant(py::handle value, VarType param_type = VT_VARIANT);
py::object FromVariant(const Variant& value);

// The live proxies by library object (borrowed: a proxy takes itself out as it goes),
// and the sinks WithEvents advised that still hold a handler, by the object they are
// advised on. Both are only touched with the GIL held, and never freed: a sink may end
// after the interpreter.
std::unordered_map<const RefCounted*, PyObject*>* const g_proxies =
    new std::unordered_map<const RefCounted*, PyObject*>;
std::unordered_multimap<const RefCounted*, PythonObject*>* const g_connections =
    new std::unordered_multimap<const RefCounted*, PythonObject*>;

Proxy::~Proxy() {
  if (is_listed) g_proxies->erase(object.get());
}

// The library's view of a Python object: the members it asks for are the object's
// callable attributes; their DISPIDs are the object's own (1, 2, ... in the order asked).
class PythonObject final : public LateBoundObject {
 public:
  explicit PythonObject(py::object target) : target_(std::move(target)) {}
  ~PythonObject() override { Drop(); }

  const py::object& target() const { return target_; }
  // Lets the Python object go (the garbage collector breaking a cycle, or the end of a
  // connection); calls the library makes later find no members.
  void Drop() {
    if (!target_) return;
    if (!Py_IsInitialized()) {
      // The interpreter is gone: there is nothing to release the reference to.
      (void)target_.release();
      return;
    }
    py::gil_scoped_acquire gil;
    Unlist();
    // Last: letting the target go may run any Python code, this object's end included.
    py::object target = std::move(target_);
  }

  // Records that this sink is advised on `source` under `cookie` (by WithEvents); from
  // then on the source's proxy answers to the collector for the handler held here. The
  // GIL is held.
  void ListAsConnectionOf(const RefCounted& source, uint32_t cookie) {
    source_ = &source;
    source_id_ = source.object_id();
    cookie_ = cookie;
    g_connections->emplace(source_, this);
  }
  bool IsConnectionOf(const RefCounted& source) const {
    return source_ == &source && source_id_ == source.object_id();
  }
  uint32_t cookie() const { return cookie_; }

  HRESULT GetIDsOfNames(std::u16string_view name, int32_t* dispid) override {
    if (!dispid) return E_POINTER;
    py::gil_scoped_acquire gil;
    if (!target_) return DISP_E_UNKNOWNNAME;
    const std::string wanted = FromUtf16(name);
    std::string found;
    if (IsCallableMember(wanted)) {
      found = wanted;
    } else {
      // Automation names do not care about case; Python's do, so the exact name wins.
      PyObject* listing = PyObject_Dir(target_.ptr());
      if (!listing) {
        PyErr_Clear();
        return DISP_E_UNKNOWNNAME;
      }
      for (py::handle entry : py::reinterpret_steal<py::list>(listing)) {
        std::string candidate = py::str(entry);
        if (SameName(candidate, wanted) && IsCallableMember(candidate)) {
          found = candidate;
          break;
        }
      }
    }
    if (found.empty()) return DISP_E_UNKNOWNNAME;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == found) {
        *dispid = static_cast<int32_t>(i + 1);
        return S_OK;
      }
    }
    names_.push_back(found);
    *dispid = static_cast<int32_t>(names_.size());
    return S_OK;
  }

  InvokeStatus Invoke(int32_t dispid, uint16_t kind, std::span<const Variant> arguments,
                      std::span<const NamedArgument> named, Variant* result) override {
    if (dispid < 1 || static_cast<std::size_t>(dispid) > names_.size()) {
      return {DISP_E_MEMBERNOTFOUND};
    }
    if ((kind & kInvokeMethod) == 0) return {DISP_E_MEMBERNOTFOUND};
    py::gil_scoped_acquire gil;
    if (!target_) return {DISP_E_MEMBERNOTFOUND};
    PyObject* callable = PyObject_GetAttrString(target_.ptr(), names_[dispid - 1].c_str());
    if (!callable) {
      PyErr_Clear();
      return {DISP_E_MEMBERNOTFOUND};
    }
    py::object member = py::reinterpret_steal<py::object>(callable);
    py::tuple args(arguments.size());
    py::dict kwargs;
    try {
      for (std::size_t i = 0; i < arguments.size(); ++i) {
        args[i] = FromVariant(arguments[i]);
      }
      for (const NamedArgument& argument : named) {
        kwargs[FromUtf16(argument.name)] = FromVariant(argument.value);
      }
    } catch (py::error_already_set& error) {
      error.restore();
      throw PythonError::Fetch();
    }
    PyObject* returned = PyObject_Call(member.ptr(), args.ptr(), kwargs.ptr());
    if (!returned) throw PythonError::Fetch();
    py::object value = py::reinterpret_steal<py::object>(returned);
    if (result) {
      try {
        *result = ToVariant(value);
      } catch (py::error_already_set&) {
        // A value the library cannot hold is no answer: the call itself happened.
        *result = Variant();
      } catch (py::cast_error&) {
        *result = Variant();
      }
    }
    return {};
  }

 private:
  bool IsCallableMember(const std::string& name) const {
    PyObject* attribute = PyObject_GetAttrString(target_.ptr(), name.c_str());
    if (!attribute) {
      PyErr_Clear();
      return false;
    }
    const bool callable = PyCallable_Check(attribute) != 0;
    Py_DECREF(attribute);
    return callable;
  }

  void Unlist() {
    if (!source_) return;
    auto [first, last] = g_connections->equal_range(source_);
    for (auto it = first; it != last; ++it) {
      if (it->second == this) {
        g_connections->erase(it);
        break;
      }
    }
    source_ = nullptr;
  }

  py::object target_;
  std::vector<std::string> names_;
  // Set while listed as a connection: the object advised on, its id (an address may be
  // reused, an id is not) and the cookie.
  const RefCounted* source_ = nullptr;
  uint32_t source_id_ = 0;
  uint32_t cookie_ = 0;
};

// The sinks WithEvents advised on `object` that still hold a handler.
template <typename Visit>
void ForEachConnection(const RefCounted& object, Visit&& visit) {
  auto [first, last] = g_connections->equal_range(&object);
  for (auto it = first; it != last; ++it) {
    if (it->second->IsConnectionOf(object) && it->second->target()) visit(*it->second);
  }
}

// Whether the proxy's reference is the only one to its object, on the object's own
// thread. Only then does the object live exactly as long as the proxy, so that the
// handlers its connections hold can be counted as the proxy's own references; else
// something outside Python keeps the object, and with it the handlers, alive.
bool HoldsItsObjectAlone(const Proxy& proxy) {
  return proxy.object && proxy.owner == std::this_thread::get_id() &&
         proxy.object->ref_count() == 1;
}

// Ends a connection WithEvents made: unadvised from the source, its handler let go.
void EndConnection(RefCounted& source, const Guid& source_iid, uint32_t cookie) {
  // The source may be on another thread (RPC_E_WRONG_THREAD); there is nobody to report
  // that to, and the handler is let go all the same.
  (void)KorvexLib::Unadvise(source, source_iid, cookie);
  Ref<PythonObject> sink;
  ForEachConnection(source, [&](PythonObject& connection) {
    if (connection.cookie() == cookie) sink = Ref<PythonObject>(&connection);
  });
  if (sink) sink->Drop();
}

void Events::Unadvise() {
  if (cookie != 0 && proxy) EndConnection(*proxy.cast<Proxy&>().object, source_iid, cookie);
  cookie = 0;
  proxy = py::object();
}

// A byte array holding a copy of the object's buffer, copied once.
SafeArray ByteArrayOf(py::handle value) {
  Py_buffer view;
  if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
    throw py::error_already_set();
  }
  SafeArray array(VT_UI1);
  std::span<std::byte> bytes = array.ResizeForOverwrite(0, static_cast<std::size_t>(view.len));
  if (!bytes.empty()) std::memcpy(bytes.data(), view.buf, bytes.size());
  PyBuffer_Release(&view);
  return array;
}

// The object's proxy: the one alive, else a new one.
py::object ProxyFor(Ref<RefCounted> object) {
  if (auto it = g_proxies->find(object.get()); it != g_proxies->end()) {
    return py::reinterpret_borrow<py::object>(it->second);
  }
  py::object made = py::cast(Proxy(std::move(object)));
  Proxy& held = made.cast<Proxy&>();
  held.is_listed = true;
  g_proxies->emplace(held.object.get(), made.ptr());
  return made;
}

Variant ToVariant(py::handle value, VarType param_type) {
  if (value.is_none()) {
    // An object parameter's "nothing" is a null reference; elsewhere it is Empty.
    return param_type == VT_DISPATCH ? Variant::FromDispatch(nullptr) : Variant();
  }
  if (py::isinstance<MissingArgument>(value)) return Variant::FromError(DISP_E_PARAMNOTFOUND);
  if (PyBool_Check(value.ptr())) return Variant::FromBool(value.ptr() == Py_True ? kTrue : kFalse);
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0 && number >= INT32_MIN && number <= INT32_MAX) {
      return Variant::FromI4(static_cast<int32_t>(number));
    }
    // Wider than a Long: a Double, as automation hosts pass such numbers, so that a
    // Long parameter answers DISP_E_OVERFLOW instead of taking a wrapped value.
    const double real = PyLong_AsDouble(value.ptr());
    if (real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return Variant::FromR8(real);
  }
  if (PyFloat_Check(value.ptr())) return Variant::FromR8(PyFloat_AS_DOUBLE(value.ptr()));
  if (PyUnicode_Check(value.ptr())) return Variant(ToUtf16(value));
  if (PyObject_CheckBuffer(value.ptr())) return Variant(ByteArrayOf(value));
  if (py::isinstance<Proxy>(value)) return Variant::FromDispatch(value.cast<Proxy&>().object);
  if (py::isinstance<HostObject>(value)) {
    return Variant::FromDispatch(Ref<RefCounted>(value.cast<HostObject&>().object));
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    std::vector<Variant> elements;
    for (py::handle element : value) elements.push_back(ToVariant(element));
    return Variant(SafeArray::FromVariants(std::move(elements)));
  }
  throw py::type_error(
      "korvex cannot pass a " + std::string(py::str(py::type::handle_of(value).attr("__name__"))) +
      "; to let the library call a Python object, wrap it in korvex.HostObject() and keep "
      "that alive while the library may call it");
}

template <typename T>
py::list ListOf(const SafeArray& array) {
  py::list list;
  for (T element : array.Elements<T>()) list.append(element);
  return list;
}

py::object FromArray(const SafeArray& array) {
  switch (array.element_type()) {
    case VT_UI1: {
      std::span<const std::byte> bytes = array.bytes();
      return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    case VT_BSTR: {
      py::list list;
      for (const std::u16string& text : array.strings()) list.append(FromUtf16(text));
      return list;
    }
    case VT_VARIANT:
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      py::list list;
      for (const Variant& element : array.variants()) list.append(FromVariant(element));
      return list;
    }
    case VT_BOOL: {
      py::list list;
      for (int16_t element : array.Elements<int16_t>()) list.append(py::bool_(element != 0));
      return list;
    }
    case VT_I1:
      return ListOf<int8_t>(array);
    case VT_I2:
      return ListOf<int16_t>(array);
    case VT_UI2:
      return ListOf<uint16_t>(array);
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      return ListOf<int32_t>(array);
    case VT_UI4:
    case VT_UINT:
      return ListOf<uint32_t>(array);
    case VT_I8:
      return ListOf<int64_t>(array);
    case VT_UI8:
      return ListOf<uint64_t>(array);
    case VT_R4:
      return ListOf<float>(array);
    case VT_R8:
    case VT_DATE:
      return ListOf<double>(array);
    case VT_CY: {
      py::list list;
      for (int64_t element : array.Elements<int64_t>()) list.append(element / 10000.0);
      return list;
    }
    default:
      break;
  }
  throw py::type_error("korvex cannot show an array of variant type " +
                       std::to_string(array.element_type()));
}

py::object FromVariant(const Variant& value) {
  if (value.IsByRef()) {
    const Variant* target = value.byref();
    return target ? FromVariant(*target) : py::none();
  }
  if (value.IsArray()) return FromArray(value.array());
  switch (value.vt()) {
    case VT_EMPTY:
    case VT_NULL:
      return py::none();
    case VT_I2:
      return py::int_(value.i2());
    case VT_I4:
      return py::int_(value.i4());
    case VT_UI1:
      return py::int_(value.ui1());
    case VT_ERROR:
      return CodeValue(value.scode());
    case VT_R4:
      return py::float_(value.r4());
    case VT_R8:
      return py::float_(value.r8());
    case VT_DATE:
      return py::float_(value.date());
    case VT_CY:
      return py::float_(static_cast<double>(value.cy()) / 10000.0);
    case VT_BOOL:
      return py::bool_(value.boolean() != 0);
    case VT_BSTR:
      return FromUtf16(value.bstr());
    case VT_DISPATCH: {
      const Ref<RefCounted>& object = value.dispatch();
      if (!object) return py::none();
      // A Python object that went through the library comes back as itself.
      if (auto* python = dynamic_cast<PythonObject*>(object.get())) {
        return python->target() ? python->target() : py::none();
      }
      return ProxyFor(object);
    }
    default:
      break;
  }
  throw py::type_error("korvex cannot show a value of variant type " +
                       std::to_string(value.vt()));
}

// ---------------------------------------------------------------------------------------
// Member calls.

// The member of the object's class called `name`, from the type library: the first
// interface that has it, in the class's order. For a name that is both a method and a
// property the method is taken, as Invoke prefers it.
const MemberInfo* FindMember(const RefCounted& object, std::string_view name) {
  const ClassInfo* info = ClassOf(object);
  if (!info) return nullptr;
  for (const ClassInterface& entry : info->interfaces) {
    if (entry.is_source) continue;
    const MemberInfo* found = nullptr;
    for (const MemberInfo& member : entry.interface->members) {
      if (!SameName(member.name, name)) continue;
      if (!found || member.kind == MemberKind::kMethod) found = &member;
    }
    if (found) return found;
  }
  return nullptr;
}

const ParamInfo* FindParam(const MemberInfo* member, std::string_view name, std::size_t* index) {
  if (!member) return nullptr;
  for (std::size_t i = 0; i < member->params.size(); ++i) {
    if (SameName(member->params[i].name, name)) {
      *index = i;
      return &member->params[i];
    }
  }
  return nullptr;
}

int32_t DispidOf(RefCounted& object, const std::string& name) {
  int32_t dispid = 0;
  HRESULT code = GetIDsOfNames(object, ToUtf16(py::str(name)), &dispid);
  if (code != S_OK) RaiseDispatchError({code, -1}, name);
  return dispid;
}

// Calls a method. Arguments for by-reference parameters are passed as references to
// holders, and the result comes back followed by the holders' new values, in parameter
// order, for each by-reference argument the caller gave.
py::object CallMethod(const Method& method, py::args args, py::kwargs kwargs) {
  const MemberInfo* member = method.member;
  const std::size_t total = args.size() + kwargs.size();
  // Fixed in size before any address is taken: the references point into it.
  std::vector<Variant> holders(total);
  struct Written {
    std::size_t param;
    const Variant* holder;
    py::handle given;
  };
  std::vector<Written> written;
  auto param_at = [&](std::size_t i) -> const ParamInfo* {
    return member && i < member->params.size() ? &member->params[i] : nullptr;
  };
  auto bind = [&](py::handle given, const ParamInfo* param, std::size_t param_index,
                  std::size_t slot) -> Variant {
    Variant value = ToVariant(given, param ? param->type.vt : VT_VARIANT);
    if (!param || !param->by_ref || py::isinstance<MissingArgument>(given)) return value;
    holders[slot] = std::move(value);
    written.push_back({param_index, &holders[slot], given});
    return Variant::ByRef(&holders[slot]);
  };

  std::vector<Variant> positional;
  positional.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    positional.push_back(bind(args[i], param_at(i), i, i));
  }
  std::vector<NamedArgument> named;
  named.reserve(kwargs.size());
  std::size_t slot = args.size();
  for (auto [key, given] : kwargs) {
    std::string name = py::str(key);
    std::size_t index = 0;
    const ParamInfo* param = FindParam(member, name, &index);
    named.push_back({ToUtf16(key), bind(given, param, index, slot++)});
  }

  // Without type information the member may be a method or a property: a host asks
  // for either, as for `obj.Name`.
  const uint16_t kind = member ? kInvokeMethod : kInvokeMethod | kInvokeGet;
  Variant result;
  InvokeStatus status = Invoke(*method.object, method.dispid, kind, positional, named, &result);
  if (status.code != S_OK) RaiseDispatchError(status, method.name);
  py::object value = FromVariant(result);
  if (written.empty()) return value;

  std::sort(written.begin(), written.end(),
            [](const Written& a, const Written& b) { return a.param < b.param; });
  py::tuple out(written.size() + 1);
  out[0] = value;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const Variant& now = *written[i].holder;
    // Bytes the call left as they were come back as the caller's own object, so that
    // sending a large buffer does not copy it back.
    if (PyBytes_Check(written[i].given.ptr()) && now.vt() == (VT_ARRAY | VT_UI1)) {
      std::span<const std::byte> bytes = now.array().bytes();
      const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(written[i].given.ptr()));
      if (bytes.size() == size &&
          std::memcmp(bytes.data(), PyBytes_AS_STRING(written[i].given.ptr()), size) == 0) {
        out[i + 1] = py::reinterpret_borrow<py::object>(written[i].given);
        continue;
      }
    }
    out[i + 1] = FromVariant(now);
  }
  return out;
}

bool IsPythonSpecial(std::string_view name) {
  return name.size() >= 2 && name.substr(0, 2) == "__";
}

py::object GetAttribute(const Proxy& proxy, const std::string& name) {
  if (IsPythonSpecial(name)) throw py::attribute_error(name);
  RefCounted& object = *proxy.object;
  const int32_t dispid = DispidOf(object, name);
  const MemberInfo* member = FindMember(object, name);
  if (!member || member->kind == MemberKind::kMethod) {
    // Without type information the member may be either: calling it asks for both.
    return py::cast(Method{proxy.object, dispid, member ? member->name : name, member});
  }
  Variant result;
  InvokeStatus status = Invoke(object, dispid, kInvokeGet, {}, {}, &result);
  if (status.code != S_OK) RaiseDispatchError(status, name);
  return FromVariant(result);
}

void SetAttribute(const Proxy& proxy, const std::string& name, py::handle value) {
  if (IsPythonSpecial(name)) throw py::attribute_error(name);
  RefCounted& object = *proxy.object;
  const int32_t dispid = DispidOf(object, name);
  VarType type = VT_VARIANT;
  if (const MemberInfo* member = FindMember(object, name);
      member && member->kind != MemberKind::kMethod && !member->params.empty()) {
    type = member->params[0].type.vt;
  }
  const Variant argument[] = {ToVariant(value, type)};
  InvokeStatus status = Invoke(object, dispid, kInvokeLet, argument, {}, nullptr);
  if (status.code != S_OK) RaiseDispatchError(status, name);
}

py::list MemberNames(const Proxy& proxy) {
  py::list names;
  const ClassInfo* info = ClassOf(*proxy.object);
  if (!info) return names;
  std::vector<std::string> seen;
  for (const ClassInterface& entry : info->interfaces) {
    if (entry.is_source) continue;
    for (const MemberInfo& member : entry.interface->members) {
      bool known = false;
      for (const std::string& name : seen) known = known || SameName(name, member.name);
      if (known) continue;
      seen.emplace_back(member.name);
      names.append(member.name);
    }
  }
  return names;
}

std::string ClassName(const RefCounted& object) {
  const ClassInfo* info = ClassOf(object);
  return info ? info->name : "object";
}

// ---------------------------------------------------------------------------------------
// Objects and events.

py::object Create(const std::u16string& name) {
  Ref<RefCounted> object;
  Check(CreateObject(name, &object), "CreateObject");
  return ProxyFor(std::move(object));
}

py::object AppObject(const std::u16string& name) {
  Ref<RefCounted> object;
  Check(GetAppObject(name, &object), "GetAppObject");
  return ProxyFor(std::move(object));
}

// The source interface of the object's class (a kxSocket's __kxSocket).
const Guid* SourceOf(const RefCounted& object) {
  const ClassInfo* info = ClassOf(object);
  if (!info) return nullptr;
  for (const ClassInterface& entry : info->interfaces) {
    if (entry.is_source) return &entry.interface->iid;
  }
  return nullptr;
}

Events WithEvents(py::object obj, py::object handler) {
  if (!py::isinstance<Proxy>(obj)) {
    throw py::type_error("korvex.WithEvents wants a korvex object");
  }
  RefCounted& object = *obj.cast<Proxy&>().object;
  const Guid* source = SourceOf(object);
  if (!source) Check(E_NOINTERFACE, "WithEvents");
  auto sink = MakeRef<PythonObject>(std::move(handler));
  uint32_t cookie = 0;
  HRESULT code = Advise(object, *source, Ref<RefCounted>(sink), &cookie);
  if (code != S_OK) {
    sink->Drop();
    Check(code, "WithEvents");
  }
  sink->ListAsConnectionOf(object, cookie);
  return Events{std::move(obj), *source, cookie};
}

// Runs the thread's loop until korvex.quit(). The GIL is let go while the loop waits,
// so other Python threads run; handlers take it back when they are called.
void RunLoop() {
  if (EventFd() < 0) return;  // the library has not started on this thread
  for (;;) {
    bool go_on = false;
    {
      py::gil_scoped_release release;
      go_on = PumpOnce(kSignalCheckMs);
    }
    if (!go_on) return;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

bool PumpLoop(int timeout_ms) {
  py::gil_scoped_release release;
  return PumpOnce(timeout_ms);
}

}  // namespace
}  // namespace KorvexLib

namespace {

using namespace KorvexLib;

// The C++ value of a wrapper, or null while the wrapper is not made yet (the collector
// may look at an instance between its allocation and its __init__).
template <typename Wrapper>
Wrapper* ValueIn(PyObject* self) {
  try {
    return &py::cast<Wrapper&>(py::handle(self));
  } catch (const py::cast_error&) {
    return nullptr;
  }
}

// Tells the garbage collector which Python objects a wrapper keeps alive (`Traverse`
// visits each of them once per reference held), and lets it break a cycle (`Clear`).
template <typename Wrapper, int (*Traverse)(Wrapper&, visitproc, void*), void (*Clear)(Wrapper&)>
void SetUpCollection(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
    Py_VISIT(Py_TYPE(self));
    Wrapper* value = ValueIn<Wrapper>(self);
    return value ? Traverse(*value, visit, arg) : 0;
  };
  type->tp_clear = [](PyObject* self) -> int {
    if (Wrapper* value = ValueIn<Wrapper>(self)) Clear(*value);
    return 0;
  };
}

int TraverseHost(HostObject& host, visitproc visit, void* arg) {
  if (host.object->target()) Py_VISIT(host.object->target().ptr());
  return 0;
}
void ClearHost(HostObject& host) { host.object->Drop(); }

int TraverseEvents(Events& events, visitproc visit, void* arg) {
  if (events.proxy) Py_VISIT(events.proxy.ptr());
  return 0;
}
// Only the handle's link to the proxy goes: the connection stays the object's.
void ClearEvents(Events& events) { py::object proxy = std::move(events.proxy); }

// A proxy answers for the handlers of its object's connections: the object holds them
// and lives exactly as long as the proxy (see HoldsItsObjectAlone), so a handler that
// holds the proxy in turn is a cycle the collector can find.
int TraverseProxy(Proxy& proxy, visitproc visit, void* arg) {
  if (!HoldsItsObjectAlone(proxy)) return 0;
  int stop = 0;
  ForEachConnection(*proxy.object, [&](PythonObject& sink) {
    if (stop == 0) stop = visit(sink.target().ptr(), arg);
  });
  return stop;
}
// The cycle breaks where the object holds the handlers; the object itself, still whole,
// goes with the proxy's last reference.
void ClearProxy(Proxy& proxy) {
  if (!HoldsItsObjectAlone(proxy)) return;
  // Letting a handler go may run any Python code, so the sinks are gathered first.
  std::vector<Ref<PythonObject>> sinks;
  ForEachConnection(*proxy.object,
                    [&](PythonObject& sink) { sinks.emplace_back(Ref<PythonObject>(&sink)); });
  for (const Ref<PythonObject>& sink : sinks) sink->Drop();
}

const char* const kPythonClasses = R"(
class DispatchError(Exception):
    """A late-bound call the library refused; .code is the HRESULT, .argument the index
    of the argument it concerns (-1 for none)."""
    def __init__(self, code, argument=-1, message=""):
        super().__init__(message or hex(code))
        self.code = code
        self.argument = argument

class UnknownNameError(DispatchError, AttributeError):
    """A name the object does not have (DISP_E_UNKNOWNNAME)."""
)";

}  // namespace

PYBIND11_MODULE(korvex, m) {
  m.doc() =
      "Korvex: asynchronous TCP, UDP, host look-ups and SOCKS proxying, used late-bound.\n"
      "korvex.CreateObject('kxSocket') gives a proxy whose attributes and calls go through\n"
      "the library's dispatch layer; korvex.WithEvents(obj, handler) delivers events to\n"
      "the handler's methods; korvex.run() drives everything.";

  py::dict scope;
  py::exec(kPythonClasses, scope);
  for (const char* name : {"DispatchError", "UnknownNameError"}) {
    py::object cls = scope[name];
    cls.attr("__module__") = "korvex";
    m.attr(name) = cls;
  }
  g_dispatch_error = py::object(scope["DispatchError"]).release().ptr();
  g_unknown_name_error = py::object(scope["UnknownNameError"]).release().ptr();

  py::register_exception_translator([](std::exception_ptr pending) {
    try {
      if (pending) std::rethrow_exception(pending);
    } catch (const PythonError& error) {
      error.Restore();
    }
  });

  py::class_<MissingArgument>(m, "_MissingArgument")
      .def("__repr__", [](const MissingArgument&) { return "korvex.Missing"; });
  m.attr("Missing") = py::cast(MissingArgument{});

  py::class_<Proxy>(m, "Object",
                    py::custom_type_setup(&SetUpCollection<Proxy, &TraverseProxy, &ClearProxy>),
                    "A library object, used late-bound.")
      .def("__getattr__", &GetAttribute)
      .def("__setattr__", &SetAttribute)
      .def("__dir__", &MemberNames)
      .def("__repr__",
           [](const Proxy& proxy) {
             return "<korvex." + ClassName(*proxy.object) + " object #" +
                    std::to_string(proxy.object->object_id()) + ">";
           })
      .def("__eq__",
           [](const Proxy& a, py::handle b) {
             return py::isinstance<Proxy>(b) && b.cast<const Proxy&>().object == a.object;
           })
      .def("__hash__", [](const Proxy& proxy) { return proxy.object->object_id(); });

  py::class_<Method>(m, "Method", "A method of a library object, called late-bound.")
      .def("__call__", &CallMethod)
      .def_property_readonly("dispid", [](const Method& method) { return method.dispid; })
      .def("__repr__", [](const Method& method) {
        std::string text = "<korvex method " + method.name + "(";
        if (method.member) {
          for (std::size_t i = 0; i < method.member->params.size(); ++i) {
            const ParamInfo& param = method.member->params[i];
            if (i) text += ", ";
            if (param.by_ref) text += "ByRef ";
            text += param.name;
            if (param.optional) text += "=...";
          }
        } else {
          text += "...";
        }
        return text + ")>";
      });

  py::class_<HostObject>(
      m, "HostObject",
      py::custom_type_setup(&SetUpCollection<HostObject, &TraverseHost, &ClearHost>),
      "A Python object the library may call by member name (an event sink for\n"
      "SetEventInterface, a DNSNotify target). Keep it alive while the library may call it.")
      .def(py::init([](py::object target) { return HostObject{MakeRef<PythonObject>(target)}; }))
      .def_property_readonly("target", [](const HostObject& host) -> py::object {
        return host.object->target() ? host.object->target() : py::none();
      });

  py::class_<Events>(m, "Events",
                     py::custom_type_setup(&SetUpCollection<Events, &TraverseEvents, &ClearEvents>),
                     "A handle on a handler's connection to an object's events. The connection\n"
                     "lasts until Unadvise() or the object's end, kept or not.")
      .def("Unadvise", &Events::Unadvise)
      .def_property_readonly("cookie", [](const Events& events) { return events.cookie; })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Events& events, py::args) {
        events.Unadvise();
        return false;
      });

  m.def("CreateObject", &Create, py::arg("name"),
        "Makes a library object by class name ('kxSocket', 'KorvexLib.kxDNS') or '{GUID}'.");
  m.def("GetAppObject", &AppObject, py::arg("name"),
        "The thread's predeclared instance of an application object ('kxWinsockInfo').");
  m.def("WithEvents", &WithEvents, py::arg("obj"), py::arg("handler"),
        "Calls the handler's methods named after obj's events (missing ones are skipped)\n"
        "for as long as obj lives, or until Unadvise() on the returned Events object\n"
        "(which need not be kept).");
  m.def(
      "GetIDsOfNames",
      [](const Proxy& proxy, const std::string& name) { return DispidOf(*proxy.object, name); },
      py::arg("obj"), py::arg("name"));
  m.def(
      "Invoke",
      [](const Proxy& proxy, int32_t dispid, uint16_t kind, py::args args, py::kwargs kwargs) {
        std::vector<Variant> positional;
        for (py::handle arg : args) positional.push_back(ToVariant(arg));
        std::vector<NamedArgument> named;
        for (auto [key, value] : kwargs) named.push_back({ToUtf16(key), ToVariant(value)});
        Variant result;
        InvokeStatus status = Invoke(*proxy.object, dispid, kind, positional, named, &result);
        if (status.code != S_OK) RaiseDispatchError(status, "Invoke");
        return FromVariant(result);
      },
      py::arg("obj"), py::arg("dispid"), py::arg("kind"),
      "Invoke by DISPID with arguments by value: the raw dispatch call.");
  m.def("DllCanUnloadNow", []() { return DllCanUnloadNow(); },
        "S_OK (0) when no library object, sink or factory lock is alive, else S_FALSE (1).");

  m.def("run", &RunLoop, "Runs this thread's message loop until korvex.quit().");
  m.def("pump", &PumpLoop, py::arg("timeout_ms"),
        "Waits up to timeout_ms (-1: no limit) for work and does it; False after quit().");
  m.def("quit", []() { Quit(); }, "Makes run() return (pump() answers False once).");
  m.def("do_events", []() { DoEvents(); }, "Lets the messages pending now run.");
  m.def("fileno", []() { return EventFd(); },
        "A descriptor readable whenever the library has work (-1 before start-up), for\n"
        "asyncio's add_reader or any other loop; then call do_pending().");
  m.def("do_pending", []() { DoPendingWork(); }, "Does the pending work without blocking.");

  // korvex.WinsockInfo: this thread's predeclared instance, fetched at each use so that
  // every thread sees its own and nothing is held while unused.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    if (name == "WinsockInfo") return AppObject(u"kxWinsockInfo");
    throw py::attribute_error("module 'korvex' has no attribute '" + name + "'");
  });

  m.attr("DISPATCH_METHOD") = static_cast<int>(kInvokeMethod);
  m.attr("DISPATCH_PROPERTYGET") = static_cast<int>(kInvokeGet);
  m.attr("DISPATCH_PROPERTYPUT") = static_cast<int>(kInvokeLet);
  for (const CodeName& entry : kCodeNames) m.attr(entry.name) = CodeValue(entry.code);
  const LibraryInfo& library = TypeLibrary();
  // The creatable and predeclared classes by name, with the GUID text CreateObject takes.
  py::dict class_ids;
  for (const ClassInfo* info : library.classes) class_ids[info->name] = GuidToString(info->clsid);
  m.attr("CLSID") = class_ids;
  for (const EnumInfo& enumeration : library.enums) {
    for (const EnumValue& value : enumeration.values) m.attr(value.name) = value.value;
  }
}
