// Defines Foundation's classes, in the order in which they build on each other.
#include "foundation/Foundation.h"
#include "internal/ClassSetup.h"

namespace zqv::fnd {
namespace {

void defineFoundationClasses() {
  defineStringClasses();
  defineNumberClass();
  defineCollectionClasses();
  defineURLClass();
}

}  // namespace
}  // namespace zqv::fnd

namespace {
using zqv::fnd::defineFoundationClasses;
ZQV_CLASS_SETUP(defineFoundationClasses, 0)
}  // namespace
