// What a SOCKS5 proxy sends back, as arbitrary bytes cut at arbitrary places: method,
// authentication and request replies alike.
#include "socks_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KorvexLib::RunSocksSession(KorvexLib::SOCKS_V5, data, size);
  return 0;
}
