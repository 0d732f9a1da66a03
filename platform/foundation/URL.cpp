#include "foundation/Foundation.h"
namespace zqv::fnd {
Class gNSURL = nullptr;
void defineURLClass() {}
}  // namespace zqv::fnd
