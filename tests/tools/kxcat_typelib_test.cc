// kxcat typelib as a user runs it: the whole type library as IDL-like text, checked
// against the type information the library itself gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/automation.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace KorvexLib {
namespace {

using ::testing::HasSubstr;

// Sits in the unnamed namespace, so the function of the same name in kxcat_test.cc cannot clash
// with it at link time.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The cast gives %X the unsigned value it expects, so a negative id prints as its two's
// complement: 6 becomes 0x00000006 and -4 becomes 0xFFFFFFFC. Ten characters and the terminator
// fit in the 16 bytes.
std::string Hex(int32_t dispid) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(dispid));
  return text;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// Runs the tool anew for each test and keeps its output. A fatal failure in SetUp keeps the test
// body from running, so the tests can rely on exit status 0 and at least one line.
class KxcatTypelib : public testing::Test {
 protected:
  void SetUp() override {
    result_ = RunProcess(KXCAT_PATH, {"typelib"});
    ASSERT_EQ(result_.exit_code, 0) << result_.err;
    lines_ = Lines(result_.out);
    ASSERT_FALSE(lines_.empty());
  }

  // The lines of the block that `opening` starts, up to its closing "  };".
  std::vector<std::string> Block(const std::string& opening) const {
    std::vector<std::string> block;
    bool inside = false;
    for (const std::string& line : lines_) {
      if (!inside) {
        // The opening must equal the whole line, indentation included, and is itself left out of
        // the block.
        inside = line == opening;
        continue;
      }
      // Members are indented by four spaces, so a brace after exactly two can only be the end of
      // the block.
      if (line.starts_with("  }")) return block;
      block.push_back(line);
    }
    // Reached when the opening is absent or its block never closes. ADD_FAILURE is used because
    // the ASSERT macros only work in functions returning void; the caller goes on with an empty
    // block.
    ADD_FAILURE() << "no block " << opening;
    return {};
  }

  ProcessResult result_;
  std::vector<std::string> lines_;
};

TEST_F(KxcatTypelib, OpensWithTheLibrary) {
  const LibraryInfo& library = TypeLibrary();
  std::string uuid = GuidToString(library.guid);
  // Drops the first and last character, the pair that encloses the GUID text, since uuid(...)
  // shows it bare.
  uuid = uuid.substr(1, uuid.size() - 2);
  EXPECT_EQ(lines_[0], "[uuid(" + uuid + "), version(1.0), helpstring(\"Korvex 1.0\")]");
  EXPECT_EQ(lines_[1], "library KorvexLib {");
  EXPECT_EQ(lines_.back(), "};");
}

TEST_F(KxcatTypelib, PrintsEveryEnumerationWithItsValues) {
  for (const EnumInfo& info : TypeLibrary().enums) {
    std::vector<std::string> block = Block("  typedef enum " + std::string(info.name) + " {");
    // Equal sizes are needed before the loop indexes both lists by i; they also rule out surplus
    // lines in the block.
    ASSERT_EQ(block.size(), info.values.size()) << info.name;
    for (std::size_t i = 0; i < block.size(); ++i) {
      std::string expected =
          "    " + std::string(info.values[i].name) + " = " + std::to_string(info.values[i].value);
      // A comma follows every value but the last: of three values, those at 0 and 1 get one and
      // the value at 2 does not.
      if (i + 1 < block.size()) expected += ",";
      EXPECT_EQ(block[i], expected);
    }
  }
}

TEST_F(KxcatTypelib, PrintsEveryMemberOfEveryInterfaceWithItsDispidAndParameters) {
  for (const InterfaceInfo* interface : TypeLibrary().interfaces) {
    // Source interfaces are printed under a different keyword, so the block's opening line depends
    // on this flag.
    const std::string kind = interface->is_source ? "dispinterface" : "interface";
    std::vector<std::string> block = Block("  " + kind + " " + interface->name + " {");
    ASSERT_EQ(block.size(), interface->members.size()) << interface->name;
    for (std::size_t i = 0; i < block.size(); ++i) {
      const MemberInfo& member = interface->members[i];
      const std::string& line = block[i];
      // Builds the attribute list in printed order, such as [id(0x68030022), propget]. A member
      // that is neither kGet nor kLet has the id alone, and the "] " in the check below rules out
      // further attributes.
      std::string attributes = "[id(" + Hex(member.dispid) + ")";
      if (member.kind == MemberKind::kGet) attributes += ", propget";
      if (member.kind == MemberKind::kLet) attributes += ", propput";
      EXPECT_TRUE(line.starts_with("    " + attributes + "] ")) << line;
      EXPECT_THAT(line, HasSubstr(" " + std::string(member.name) + "(")) << interface->name;
      // Each parameter carries one bracketed list that begins with "[in", so "[in, out, optional"
      // still counts once; the wsGet line below gives 3 for its three parameters.
      EXPECT_EQ(Count(line, "[in"), member.params.size()) << line;
      for (const ParamInfo& param : member.params) {
        // Comparing addresses finds the last parameter, which works only because the loop takes
        // references; a copy would never match. The last name is followed by ");" and the others
        // by a comma.
        EXPECT_THAT(line, HasSubstr(std::string(param.name) +
                                    (&param == &member.params.back() ? ");" : ",")))
            << line;
      }
    }
  }
}

TEST_F(KxcatTypelib, PrintsEveryClassWithItsInterfacesAndFlags) {
  for (const ClassInfo* info : TypeLibrary().classes) {
    std::vector<std::string> block = Block("  coclass " + std::string(info->name) + " {");
    ASSERT_EQ(block.size(), info->interfaces.size()) << info->name;
    for (std::size_t i = 0; i < block.size(); ++i) {
      // Looks only at the end of the line, leaving flags and keyword unchecked. The leading space
      // stops a name from passing as the tail of a longer one, as _kxSocket is of __kxSocket.
      EXPECT_TRUE(block[i].ends_with(" " + std::string(info->interfaces[i].interface->name) + ";"))
          << block[i];
    }
  }
}

// A few lines written out as a reader of the type library expects them.
TEST_F(KxcatTypelib, ShowsPassingOptionalArgumentsAndDefaults) {
  // These literals do not come from TypeLibrary(), so they also catch a mistake that the type
  // information and the printed text share. Adjacent strings join into one entry; only the commas
  // separate entries, and a lost comma would merge two lines.
  const char* kExpected[] = {
      "    [id(0x6003004F)] VARIANT_BOOL wsGet([in, out] VARIANT* this, [in, optional, "
      "defaultvalue(0)] long WantDataLen, [in, out, optional, defaultvalue(False)] "
      "VARIANT_BOOL* bPeekData);",
      "    [id(0x60030049)] long wsOpen([in, optional, defaultvalue(\"\")] BSTR "
      "RemotePeerAddress, [in, optional, defaultvalue(0)] long RemotePeerPort);",
      "    [id(0x60030006)] void DNS([in, out] BSTR* Host, [in, out] _kxDNSNotify** Interface, "
      "[in, out, optional, defaultvalue(False)] VARIANT_BOOL* bAllowReverse, [in, out, "
      "optional, defaultvalue(0)] long* hTag);",
      "    [id(0x00000006)] void DNSLookUpStarted([in, out] BSTR* Host, [in, out] VARIANT_BOOL* "
      "bIsHost);",
      "    [id(0x68030022), propget] kxSocketState State();",
      "    [id(0x6803002D), propput] void LocalPort([in] long value);",
      "    [default, source] dispinterface __kxSocket;",
      "  [uuid(3FC3805D-4516-4CAC-8451-C30314D0235C), noncreatable]",
      "  [uuid(EF8E95EC-6F78-4FE6-8EC7-442252F59923), appobject, predeclid]",
  };
  for (const char* line : kExpected) {
    // Matches a complete line with its indentation, at any position in the output.
    EXPECT_THAT(lines_, testing::Contains(std::string(line)));
  }
}

// Needs a suite name other than KxcatTypelib, because GoogleTest does not allow TEST and TEST_F to
// share one.
TEST(KxcatTypelibUsage, HelpAndMistakes) {
  ProcessResult help = RunProcess(KXCAT_PATH, {"typelib", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Joins both streams, so the check holds whichever one carries the help.
  EXPECT_THAT(help.out + help.err, HasSubstr("typelib"));
  ProcessResult extra = RunProcess(KXCAT_PATH, {"typelib", "extra"});
  EXPECT_EQ(extra.exit_code, 1);
  EXPECT_THAT(extra.err, HasSubstr("usage"));
}

}  // namespace
}  // namespace KorvexLib
