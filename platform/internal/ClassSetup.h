// How the platform's own classes come into being. Each part of the platform registers, from a
// static initializer of its own file, a function that defines its classes (and sets the
// constants that depend on them). The runtime runs every registered function once, in order of
// `order` (then of registration), at the first use of the runtime: the first class lookup,
// class definition or message send. Setup functions must not depend on each other except
// through `order`: Foundation's classes (NSObject and the rest) use order 0, everything built on
// them a larger number.
#pragma once

namespace zqv::platform {

void addClassSetup(void (*setup)(), int order);

// Registers `setup` when the file holding it is loaded:
//   ZQV_CLASS_SETUP(registerSpeechClasses, 20);
#define ZQV_CLASS_SETUP(fn, order)                        \
  namespace {                                             \
  [[maybe_unused]] const bool zqv_class_setup_##fn =      \
      (::zqv::platform::addClassSetup(&fn, order), true); \
  }

}  // namespace zqv::platform
