// The short English description of a Winsock (or system) error number, as clients
// see it in Error events and look-up notifications. Stateless; callable at any time.
#pragma once

#include <cstdint>
#include <string>

namespace KorvexLib {

// The text for `code`; "Unknown error" for every number the table does not list,
// negative numbers included.
std::u16string WinsockErrorText(int32_t code);

}  // namespace KorvexLib
