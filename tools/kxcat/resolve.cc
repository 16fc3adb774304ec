// kxcat resolve: one look-up through kxDNS, printed as one line (with --ipv6, one line
// per IPv6 address).
#include <korvex/korvex.h>
#include <korvex/text.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

namespace kxcat {
namespace {

class PrintingTarget final : public KorvexLib::_kxDNSNotify {
 public:
  void DNSNotify(int32_t, const std::u16string&, const std::u16string& HostIP,
                 const std::u16string& HostName, const std::u16string& HostAlias,
                 KorvexLib::VariantBool, KorvexLib::VariantBool Error, int32_t ErrorCode,
                 const std::u16string& ErrorCodeMessage, int32_t TimeTaken, int32_t) override {
    using KorvexLib::ToUtf8;
    // An empty host is reported with Error False but a code; it is a failure all the same.
    if (Error || ErrorCode != 0) {
      std::fprintf(stderr, "error %d: %s\n", ErrorCode, ToUtf8(ErrorCodeMessage).c_str());
      exit_code = kExitFailed;
    } else {
      std::vector<std::u16string> addresses = {HostIP};
      if (every_address && resolver) addresses = resolver->HostIPList();
      for (const std::u16string& address : addresses) {
        std::printf("ip=%s name=%s alias=%s ms=%d\n", ToUtf8(address).c_str(),
                    ToUtf8(HostName).c_str(), ToUtf8(HostAlias).c_str(), TimeTaken);
      }
      exit_code = kExitDone;
    }
    done = true;
    KorvexLib::Quit();
  }
  bool done = false;
  int exit_code = kExitFailed;
  bool every_address = false;  // one line per address instead of the first only
  KorvexLib::kxDNS* resolver = nullptr;
};

}  // namespace

int RunResolve(const Arguments& arguments) {
  using namespace KorvexLib;
  Ref<kxDNS> resolver = kxDNS::Create();
  if (auto server = arguments.Value("server")) {
    if (SetDnsServersForThread(*server) != 0) {
      return UsageError("resolve", "--server wants IP[:PORT], got '" + *server + "'");
    }
  }
  if (auto timeout = arguments.Value("timeout")) {
    std::optional<long> seconds = ParseNumber(*timeout, 0, 2147483647);
    if (!seconds) {
      return UsageError("resolve", "--timeout wants whole seconds, got '" + *timeout + "'");
    }
    resolver->TimeOut(static_cast<int32_t>(*seconds));
  }
  PrintingTarget target;
  if (arguments.Has("ipv6")) {
    resolver->LookUpIPv6(kTrue);
    target.every_address = true;
    target.resolver = resolver.get();
  }
  resolver->DNS(FromUtf8(arguments.positional[0]), &target,
                arguments.Has("reverse") ? kTrue : kFalse);
  while (!target.done && PumpOnce(-1)) {
  }
  return target.exit_code;
}

}  // namespace kxcat
