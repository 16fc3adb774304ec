// What a SOCKS4 proxy sends back, as arbitrary bytes cut at arbitrary places.
#include "socks_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KorvexLib::RunSocksSession(KorvexLib::SOCKS_V4, data, size);
  return 0;
}
