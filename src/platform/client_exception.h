// An exception thrown by client code inside an event is parked here by the delivery
// point, so that it never unwinds through the library's own steps, and is rethrown
// once control is back in the client's own call.
#pragma once

#include <exception>

namespace KorvexLib {

// Keeps the first exception until it is rethrown; later ones are dropped, as the first
// one is what the client's call will report.
void StoreClientException(std::exception_ptr exception);
bool HasClientException();
// Throws the parked exception, if any, and forgets it.
void RethrowClientException();

// Held by a library method a client calls: when the method returns, an exception that
// one of the client's handlers threw during the call (and only then) comes out of it.
class ClientCallScope {
 public:
  ClientCallScope() : had_exception_before_(HasClientException()) {}
  ClientCallScope(const ClientCallScope&) = delete;
  ClientCallScope& operator=(const ClientCallScope&) = delete;
  ~ClientCallScope() noexcept(false) {
    if (!had_exception_before_ && std::uncaught_exceptions() == 0) RethrowClientException();
  }

 private:
  bool had_exception_before_;
};

// Calls `fn` and parks whatever it throws.
template <typename Fn>
void CallClient(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    StoreClientException(std::current_exception());
  }
}

}  // namespace KorvexLib
