#include "foundation/Foundation.h"
namespace zqv::fnd {
Class gNSArray = nullptr;
Class gNSMutableArray = nullptr;
Class gNSDictionary = nullptr;
Class gNSMutableDictionary = nullptr;
void defineCollectionClasses() {}
}  // namespace zqv::fnd
