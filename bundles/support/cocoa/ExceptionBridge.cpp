/*
 * Reports a platform exception in one of two ways: as a host exception object with its text
 * properties filled in, or as a message box followed by the end of the process. Both ways build
 * their message from the exception's name and reason and log it together with the userInfo. The
 * first falls back to the second when the host cannot create the object.
 */
#include "cocoa/ExceptionBridge.h"

#include "cocoa/StringConversion.h"
#include "host/HostEntries.h"
#include "zqv/carbon.h"
#include "zqv/foundation.h"

namespace {

// Platform strings that live for the process: the formats are made once and never released.
id Constant(const char* utf8) { return zqv::rt::makeString(utf8); }

id MessageFormat() {
  static id format = Constant("A Cocoa %@ was not handled: %@");
  return format;
}
id FatalFormat() {
  static id format = Constant(
      "A Cocoa %@ was not handled: %@. Please report to the application developer. The "
      "application will quit now. (use NSExceptionZQV class to catch this exception)");
  return format;
}
id UserInfoFormat() {
  static id format = Constant("UserInfo: %@");
  return format;
}
// Outside text is always logged as the argument of this format, never as a format itself.
id TextFormat() {
  static id format = Constant("%@");
  return format;
}

// Text that is nil or cannot be converted leaves the property untouched, so one missing part does
// not stop the others from being set.
void SetProperty(HostObject object, const char* property, id text) {
  if (text == nil) return;
  HostString value = MakeStringFromCFString(text);
  if (value == nullptr) return;
  host::REALSetPropValueString(object, property, value);
}

}  // namespace

bool IsPlatformException(id object) {
  return zqv::rt::isKindOf(object, zqv::rt::lookUpClass("NSException"));
}

void RaiseHostException(id exception) {
  HostObject hostException = host::PluginNewInstance("NSExceptionZQV");
  // FatalCocoaException does not return, so the object is not null from here on.
  if (hostException == nullptr) FatalCocoaException(exception);

  id name = zqv::rt::send<id>(exception, zqv::rt::sel("name"));
  id reason = zqv::rt::send<id>(exception, zqv::rt::sel("reason"));
  // For the name NSRangeException and the reason "index 5" this gives "A Cocoa NSRangeException
  // was not handled: index 5".
  id message = zqv::rt::NSStringWithFormat(MessageFormat(), name, reason);
  NSLog(TextFormat(), message);
  NSLog(UserInfoFormat(), zqv::rt::send<id>(exception, zqv::rt::sel("userInfo")));

  SetProperty(hostException, "Message", message);
  SetProperty(hostException, "Name", name);
  SetProperty(hostException, "Reason", reason);

  host::RuntimeRaiseException(hostException);
  // The reference obtained at creation is given up last, because the object must be alive while it
  // is filled in and raised.
  host::REALUnlockObject(hostException);
}

void FatalCocoaException(id exception) {
  if (exception != nil) {
    id name = zqv::rt::send<id>(exception, zqv::rt::sel("name"));
    id reason = zqv::rt::send<id>(exception, zqv::rt::sel("reason"));
    id message = zqv::rt::NSStringWithFormat(FatalFormat(), name, reason);
    host::RuntimeMsgBox(message == nil ? nullptr : MakeStringFromCFString(message));
    NSLog(TextFormat(), message);
    NSLog(UserInfoFormat(), zqv::rt::send<id>(exception, zqv::rt::sel("userInfo")));
  }
  ExitToShell();
}
