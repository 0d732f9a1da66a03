// Arrays, dictionaries and numbers.
#include <gtest/gtest.h>

#include <string>

#include "FoundationTestSupport.h"

namespace {

using namespace zqv::rt;
using zqv::testsupport::PoolScope;

// Drives arrays, dictionaries and numbers purely through messages: each class is looked up by
// name, and send is given the return and argument types of the selector it calls. Results are
// checked as counts, as UTF-8 text from toUTF8 and describe, or as a caught Thrown. Autoreleased
// objects need a PoolScope around them, and its end is what lets them go. Objects from newObject
// and makeString are owned by the test, which must release them itself.
TEST(Collections, ArrayCountIndexAndRange) {
  PoolScope pool;
  id array = send<id>(lookUpClass("NSMutableArray"), sel("array"));
  send<void, id>(array, sel("addObject:"), stringWithUTF8("one"));
  send<void, id>(array, sel("addObject:"), stringWithUTF8("two words"));
  EXPECT_EQ(send<std::uintptr_t>(array, sel("count")), 2u);
  EXPECT_EQ(toUTF8(send<id, std::uintptr_t>(array, sel("objectAtIndex:"), 1)), "two words");
  try {
    // With two elements the valid indexes are 0 and 1, so 2, the count itself, is the first one
    // out of range.
    send<id, std::uintptr_t>(array, sel("objectAtIndex:"), 2);
    FAIL();
  } catch (const Thrown& t) {
    EXPECT_EQ(toUTF8(send<id>(t.object, sel("name"))), "NSRangeException");
  }
  // The refused nil must leave the array as it was; the description checked next still has two
  // elements.
  EXPECT_THROW((send<void, id>(array, sel("addObject:"), nil)), Thrown);
  // Text with a space is quoted, a plain word is not, and the last element has no comma.
  EXPECT_EQ(describe(array), "(\n    one,\n    \"two words\"\n)");
  EXPECT_EQ(send<std::uintptr_t>(send<id>(lookUpClass("NSArray"), sel("array")), sel("count")), 0u);
}

TEST(Collections, ArrayHoldsItsObjects) {
  id object = newObject(lookUpClass("NSObject"));
  {
    // The pool sits in an inner block so that the array is gone before the final check: the count
    // goes from 1 to 2 on adding and back to 1.
    PoolScope pool;
    id array = send<id>(lookUpClass("NSMutableArray"), sel("array"));
    send<void, id>(array, sel("addObject:"), object);
    EXPECT_EQ(retainCount(object), 2u);
  }
  EXPECT_EQ(retainCount(object), 1u);
  release(object);
}

// Keys match by isEqual: and hash: another string with the same text finds the value.
TEST(Collections, DictionaryKeysCompareByValue) {
  PoolScope pool;
  id dict = send<id>(lookUpClass("NSMutableDictionary"), sel("dictionary"));
  Class number = lookUpClass("NSNumber");
  send<void, id, id>(dict, sel("setObject:forKey:"),
                     send<id, int>(number, sel("numberWithInt:"), 1), stringWithUTF8("VoiceAge"));
  send<void, id, id>(dict, sel("setObject:forKey:"), stringWithUTF8("Alex Voice"),
                     stringWithUTF8("VoiceName"));
  // Setting a key again replaces its value: three calls leave two entries, and VoiceAge becomes 35
  // instead of 1.
  send<void, id, id>(dict, sel("setObject:forKey:"),
                     send<id, int>(number, sel("numberWithInt:"), 35), stringWithUTF8("VoiceAge"));
  EXPECT_EQ(send<std::uintptr_t>(dict, sel("count")), 2u);
  id key = makeString("VoiceAge");
  id value = send<id, id>(dict, sel("objectForKey:"), key);
  release(key);
  EXPECT_EQ(send<int>(value, sel("intValue")), 35);
  EXPECT_EQ((send<id, id>(dict, sel("objectForKey:"), stringWithUTF8("Missing"))), nil);
  // Looking up a nil key just finds nothing, whereas storing a nil object throws.
  EXPECT_EQ((send<id, id>(dict, sel("objectForKey:"), nil)), nil);
  id keys = send<id>(dict, sel("allKeys"));
  EXPECT_EQ(send<std::uintptr_t>(keys, sel("count")), 2u);
  EXPECT_EQ(describe(dict), "{\n    VoiceAge = 35;\n    VoiceName = \"Alex Voice\";\n}");
  EXPECT_THROW((send<void, id, id>(dict, sel("setObject:forKey:"), nil, stringWithUTF8("k"))),
               Thrown);

  // Nested collections indent by four spaces per level.
  id outer = send<id>(lookUpClass("NSMutableDictionary"), sel("dictionary"));
  id list = send<id>(lookUpClass("NSMutableArray"), sel("array"));
  send<void, id>(list, sel("addObject:"), stringWithUTF8("en"));
  send<void, id, id>(outer, sel("setObject:forKey:"), list, stringWithUTF8("Languages"));
  EXPECT_EQ(describe(outer), "{\n    Languages = (\n        en\n    );\n}");
  EXPECT_EQ(describe(send<id>(lookUpClass("NSDictionary"), sel("dictionary"))), "{\n}");
}

TEST(Collections, Numbers) {
  PoolScope pool;
  Class number = lookUpClass("NSNumber");
  id d = send<id, double>(number, sel("numberWithDouble:"), 2.75);
  // The fraction is cut off, not rounded: 2.75 gives 2.
  EXPECT_EQ(send<int>(d, sel("intValue")), 2);
  EXPECT_DOUBLE_EQ(send<double>(d, sel("doubleValue")), 2.75);
  EXPECT_EQ(send<BOOL>(d, sel("boolValue")), YES);
  id i = send<id, int>(number, sel("numberWithInt:"), 3);
  id j = send<id, double>(number, sel("numberWithDouble:"), 3.0);
  EXPECT_EQ(send<BOOL>(i, sel("isEqual:"), j), YES);
  // Numbers that are equal across types must also hash alike, or one could not find the other as a
  // dictionary key.
  EXPECT_EQ(send<std::uintptr_t>(i, sel("hash")), send<std::uintptr_t>(j, sel("hash")));
  id huge = send<id, double>(number, sel("numberWithDouble:"), 1e20);
  // A value beyond the range of int is held at the largest int.
  EXPECT_EQ(send<int>(huge, sel("intValue")), 2147483647);
  id no = send<id, BOOL>(number, sel("numberWithBool:"), NO);
  EXPECT_EQ(send<BOOL>(no, sel("boolValue")), NO);
}

}  // namespace
