// The exception bridge: no platform exception (NSException) leaves a handler into the host.
//
// A handler that sends platform messages runs them inside ExceptionGuard. A caught NSException
// becomes an NSExceptionZQV host exception, which a sibling plug-in of the family provides;
// without that class, or for an exception that nobody catches, FatalCocoaException tells the
// user, logs the exception and ends the process.
#pragma once

#include <type_traits>
#include <utility>

#include "zqv/objc.h"

// Turns a caught NSException into an NSExceptionZQV host exception, raised in the host program
// as the outcome of the host call under way. Ends the process through FatalCocoaException when
// the host has no such class.
void RaiseHostException(id exception);

// Shows the fatal message, logs the exception and ends the process. With nil it ends the
// process at once. Installed as the platform's uncaught-exception handler.
[[noreturn]] void FatalCocoaException(id exception);

// True when `object` is an NSException or an instance of a subclass of it.
bool IsPlatformException(id object);

// Runs `body(result)` with `result` preset to `neutral` and answers `result`. An NSException
// thrown by the body is handed to RaiseHostException, and whatever the body stored before the
// throw is answered; any other thrown object, platform object or C++ exception, leaves
// unchanged. An exception thrown while RaiseHostException runs is not caught again.
template <class R, class Body>
R ExceptionGuard(R neutral, Body&& body) {
  R result = neutral;
  try {
    std::forward<Body>(body)(result);
  } catch (const zqv::rt::Thrown& thrown) {
    if (!IsPlatformException(thrown.object)) throw;
    // Called inside the handler: what it throws leaves the guard, not caught again.
    RaiseHostException(thrown.object);
  }
  return result;
}

// The same for a handler without a result.
template <class Body>
void ExceptionGuard(Body&& body) {
  struct Nothing {};
  ExceptionGuard(Nothing{}, [&](Nothing&) { std::forward<Body>(body)(); });
}
