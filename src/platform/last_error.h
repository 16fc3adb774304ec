// The calling thread's last Winsock error, as the platform's last-error call reports
// it. Set by the platform routines that fail; read by the library right after.
#pragma once

namespace KorvexLib {

int WSAGetLastError();
void WSASetLastError(int error);

}  // namespace KorvexLib
