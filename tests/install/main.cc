// Built against an installed Korvex: includes only public headers and links only the
// installed library.
#include <korvex/korvex.h>
#include <korvex/text.h>

#include <cstdio>
#include <string>

int main() {
  using KorvexLib::kxWinsockInfo;
  // Creating the object starts the library on this thread, so a started socket layer
  // and a non-empty description show the installed library was linked and ran.
  KorvexLib::Ref<kxWinsockInfo> info = kxWinsockInfo::Create();
  const std::string description = KorvexLib::ToUtf8(info->WinsockDescription());
  if (info->WinsockStarted() != KorvexLib::kTrue || description.empty()) {
    std::fprintf(stderr, "korvex consumer: library not started (description \"%s\")\n",
                 description.c_str());
    return 1;
  }
  std::printf("korvex consumer: %s\n", description.c_str());
  return 0;
}
