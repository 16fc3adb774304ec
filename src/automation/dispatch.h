// Late binding for library objects and hosts' own objects (the public calls are in
// <korvex/automation.h>): the coercions automation applies to arguments, and how the
// library reaches a host object's events and notifications.
#pragma once

#include <korvex/automation.h>
#include <korvex/kx_dns.h>
#include <korvex/kx_socket.h>
#include <korvex/variant.h>

#include "automation/type_library.h"

namespace KorvexLib {

// Coerces a value to a parameter's type the way automation does: numbers between widths
// with overflow checks, numbers from and to text, booleans as -1 and 0.
HRESULT CoerceVariant(const Variant& value, VarType target, Variant* out);

// Whether a Variant argument stands for a missing optional one.
bool IsMissingArgument(const Variant& value);

// The library object a view of one of its interfaces stands for; any other object
// stands for itself.
RefCounted* UnwrapView(RefCounted* object);

// The sink and notification interfaces of an object that came in late-bound: a library
// object's own, or for a host object, the forwarder that calls it by member name.
// Null when the object has none.
_kxSocketEvent* SocketEventSinkOf(RefCounted* object);
_kxDNSNotify* DNSNotifyTargetOf(RefCounted* object);

}  // namespace KorvexLib
