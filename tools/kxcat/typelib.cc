// kxcat typelib: the whole type library as IDL-like text on stdout, read through the
// public late-bound header only: the library, its enumerations with their values, each
// interface with every member's DISPID, kind and parameters, and the classes with their
// interfaces and flags.
#include <korvex/automation.h>
#include <korvex/text.h>

#include <cstdio>
#include <string>

#include "cli.h"

namespace kxcat {
namespace {

using namespace KorvexLib;

// "{...}" without the braces, as IDL writes a uuid.
std::string Uuid(const Guid& guid) {
  std::string text = GuidToString(guid);
  // Drops the first and last character whatever they are: "{AB}" has size 4, so substr(1, 2) gives
  // "AB". The text must not be empty, since substr(1) would then throw.
  return text.substr(1, text.size() - 2);
}

std::string Hex(int32_t dispid) {
  char text[16];
  // The unsigned cast prints a negative DISPID as its two's complement, so -4 becomes 0xFFFFFFFC.
  // The ten characters and the terminator fit in the 16-byte buffer.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(dispid));
  return text;
}

// A text in double quotes with C-style escapes.
std::string Quoted(const char16_t* text) {
  std::string out = "\"";
  // A null text is treated as empty and gives "". Bytes are taken as unsigned char so that the
  // UTF-8 bytes from 0x80 up are not negative, which would make them pass the c < 0x20 test and be
  // escaped.
  for (unsigned char c : ToUtf8(text ? std::u16string(text) : std::u16string())) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// An object parameter is a pointer to its interface; a by-reference one a pointer more.
std::string TypeName(const TypeDesc& type, bool by_ref) {
  std::string name = type.name;
  // The two tests add up: an object passed by reference ends in "**", a plain number by reference
  // in "*".
  if (type.vt == VT_DISPATCH) name += "*";
  if (by_ref) name += "*";
  return name;
}

// The kind selects which field of default_value is read; a bool shares the number field, with any
// non-zero value giving True.
std::string DefaultText(const ParamInfo& param) {
  switch (param.default_value.kind) {
    case DefaultValue::kNumber:
      return std::to_string(param.default_value.number);
    case DefaultValue::kBool:
      return param.default_value.number != 0 ? "True" : "False";
    case DefaultValue::kText:
      return Quoted(param.default_value.text);
    case DefaultValue::kNone:
      break;
  }
  return "";
}

std::string Parameter(const ParamInfo& param) {
  std::string attributes = param.by_ref ? "in, out" : "in";
  if (param.optional) {
    attributes += ", optional";
    // A default is printed only for an optional parameter. Testing for kNone here keeps
    // DefaultText's empty result from appearing as "defaultvalue()".
    if (param.default_value.kind != DefaultValue::kNone) {
      attributes += ", defaultvalue(" + DefaultText(param) + ")";
    }
  }
  return "[" + attributes + "] " + TypeName(param.type, param.by_ref) + " " + param.name;
}

// Builds one line such as "[id(0x00000005), propget] long Count();". A kind other than kGet or
// kLet adds no attribute, and the result is never treated as by-reference, so an object result
// gets a single "*".
std::string Member(const MemberInfo& member) {
  std::string attributes = "id(" + Hex(member.dispid) + ")";
  if (member.kind == MemberKind::kGet) attributes += ", propget";
  if (member.kind == MemberKind::kLet) attributes += ", propput";
  std::string line =
      "[" + attributes + "] " + TypeName(member.result, false) + " " + member.name + "(";
  for (std::size_t i = 0; i < member.params.size(); ++i) {
    // The separator goes before each parameter but the first, so an empty list gives "()".
    if (i > 0) line += ", ";
    line += Parameter(member.params[i]);
  }
  return line + ");";
}

// is_source decides both the attribute and the keyword: a source interface is a dispinterface
// without "dual", any other is a dual interface.
void PrintInterface(const InterfaceInfo& interface) {
  std::printf("\n  [uuid(%s)%s]\n", Uuid(interface.iid).c_str(),
              interface.is_source ? "" : ", dual");
  std::printf("  %s %s {\n", interface.is_source ? "dispinterface" : "interface", interface.name);
  for (const MemberInfo& member : interface.members) {
    std::printf("    %s\n", Member(member).c_str());
  }
  std::printf("  };\n");
}

void PrintClass(const ClassInfo& info) {
  std::string attributes = "uuid(" + Uuid(info.clsid) + ")";
  if (info.app_object) attributes += ", appobject";
  if (info.predeclared) attributes += ", predeclid";
  if (!info.can_create) attributes += ", noncreatable";
  std::printf("\n  [%s]\n  coclass %s {\n", attributes.c_str(), info.name);
  for (const ClassInterface& entry : info.interfaces) {
    std::string flags;
    if (entry.is_default) flags = "default";
    // Both flags can hold at once, giving "default, source"; the comma is added only when
    // "default" is already there.
    if (entry.is_source) flags += flags.empty() ? "source" : ", source";
    // The temporary string behind c_str() lives until the printf call has finished, so the pointer
    // stays valid while it is used.
    std::printf("    %s%s %s;\n", flags.empty() ? "" : ("[" + flags + "] ").c_str(),
                entry.is_source ? "dispinterface" : "interface", entry.interface->name);
  }
  std::printf("  };\n");
}

}  // namespace

int RunTypelib(const Arguments&) {
  const LibraryInfo& library = TypeLibrary();
  std::printf("[uuid(%s), version(%u.%u), helpstring(\"%s\")]\n", Uuid(library.guid).c_str(),
              library.major_version, library.minor_version, library.help);
  std::printf("library %s {\n", library.name);
  for (const EnumInfo& info : library.enums) {
    std::printf("\n  typedef enum %s {\n", info.name);
    for (std::size_t i = 0; i < info.values.size(); ++i) {
      // Every value but the last is followed by a comma.
      std::printf("    %s = %d%s\n", info.values[i].name, info.values[i].value,
                  i + 1 < info.values.size() ? "," : "");
    }
    std::printf("  } %s;\n", info.name);
  }
  // Interfaces come before classes, because each coclass refers to its interfaces by name.
  for (const InterfaceInfo* interface : library.interfaces) PrintInterface(*interface);
  for (const ClassInfo* info : library.classes) PrintClass(*info);
  std::printf("};\n");
  // Output may still sit in stdio's buffer, so it is flushed here, where a failed write can still
  // change the exit code.
  return std::fflush(stdout) == 0 ? kExitDone : kExitFailed;
}

}  // namespace kxcat
