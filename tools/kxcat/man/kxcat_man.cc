// Writes kxcat(1): the written page in TEMPLATE with its @SYNOPSIS@ and @SUBCOMMANDS@
// lines replaced by what kxcat's own subcommand table says, the same table --help
// prints. Run at build time, so an option added to the table is in the page too.
//
// Usage: kxcat_man TEMPLATE VERSION OUTPUT
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "../cli.h"

namespace {

// Text as roff shows it: backslashes escaped, `quoted` spans in bold, and the dashes
// of an option ("--name") minus signs, so that it reads and copies as typed; a hyphen
// in a word stays a hyphen.
std::string Roff(std::string_view text) {
  std::string out;
  bool in_code = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-': {
        const bool in_option = (i + 1 < text.size() && text[i + 1] == '-') ||
                               (i > 0 && text[i - 1] == '-');
        out += in_option ? "\\-" : "-";
        break;
      }
      case '`':
        out += in_code ? "\\fR" : "\\fB";
        in_code = !in_code;
        break;
      default:
        out += c;
    }
  }
  if (in_code) out += "\\fR";
  // A line that starts with a control character would be read as a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// "--name" with every dash a minus sign.
std::string OptionName(std::string_view name) {
  std::string out = "\\-\\-";
  for (char c : name) {
    if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

void WriteSynopsis(std::ostream& out) {
  for (const kxcat::Subcommand& command : kxcat::Subcommands()) {
    out << ".B kxcat " << Roff(command.name) << "\n[\\fIoptions\\fR]";
    if (!command.synopsis.empty()) out << " \\fI" << Roff(command.synopsis) << "\\fR";
    out << "\n.br\n";
  }
  out << ".B kxcat help\n[\\fIsubcommand\\fR]\n.br\n"
      << ".B kxcat \\-\\-help\n.br\n"
      << ".B kxcat \\-\\-version\n";
}

void WriteSubcommands(std::ostream& out) {
  for (const kxcat::Subcommand& command : kxcat::Subcommands()) {
    out << ".SS \"" << Roff(command.name);
    if (!command.synopsis.empty()) out << " " << Roff(command.synopsis);
    out << "\"\n" << Roff(command.summary) << "\n";
    for (const kxcat::Flag& flag : command.flags) {
      // The name as typed, its value in italics: `.BI --name " VALUE"`.
      if (flag.value_name.empty()) {
        out << ".TP\n.B " << OptionName(flag.name) << "\n";
      } else {
        out << ".TP\n.BI " << OptionName(flag.name) << " \" " << Roff(flag.value_name) << "\"\n";
      }
      out << Roff(flag.description) << "\n";
    }
    out << ".TP\n.B " << OptionName("help") << "\nShow the help of " << Roff(command.name)
        << " and exit.\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kxcat_man TEMPLATE VERSION OUTPUT\n");
    return 1;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "kxcat_man: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string version = argv[2];
  std::ostringstream page;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "@SYNOPSIS@") {
      WriteSynopsis(page);
      continue;
    }
    if (line == "@SUBCOMMANDS@") {
      WriteSubcommands(page);
      continue;
    }
    for (std::size_t at; (at = line.find("@VERSION@")) != std::string::npos;) {
      line.replace(at, 9, version);
    }
    page << line << '\n';
  }
  std::ofstream out(argv[3], std::ios::trunc);
  out << page.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "kxcat_man: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
