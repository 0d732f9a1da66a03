// The application object. A process that is not an application (a host that loads plug-ins)
// calls NSApplicationLoad before it uses the platform's classes; +[NSApplication
// sharedApplication] answers the one application object of the process, made at first use.
#include <mutex>

#include "internal/ClassSetup.h"
#include "zqv/appkit.h"
#include "zqv/objc.h"

namespace {

Class gApplicationClass = nil;

template <class F>
IMP asIMP(F* function) {
  return reinterpret_cast<IMP>(function);
}

// The application object lives for the whole process: it is made once and never released.
id applicationObject() {
  static std::once_flag once;
  static id application = nil;
  std::call_once(once, [] { application = zqv::rt::newObject(gApplicationClass); });
  return application;
}

id sharedApplication(id, SEL) { return applicationObject(); }

void defineApplicationClass() {
  Class cls = zqv::rt::allocateClassPair(zqv::rt::lookUpClass("NSObject"), "NSApplication");
  zqv::rt::addMethod(zqv::rt::metaclass(cls), zqv::rt::sel("sharedApplication"),
                     asIMP(&sharedApplication), "@8@0:4");
  zqv::rt::registerClassPair(cls);
  gApplicationClass = cls;
}

}  // namespace

ZQV_CLASS_SETUP(defineApplicationClass, 10)

extern "C" {

BOOL NSApplicationLoad(void) {
  // Any use of the runtime defines the platform's classes, this one included.
  zqv::rt::lookUpClass("NSApplication");
  applicationObject();
  return YES;
}
}
