// NSArray, NSMutableArray, NSDictionary and NSMutableDictionary, and the property-list style
// descriptions of collections.
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "foundation/Foundation.h"

namespace zqv::fnd {

// Implements ordered and keyed collections as runtime classes whose instances hold one pointer to
// a C++ record with a mutex and vectors. Methods fetch that record through a slot accessor, which
// makes it when the slot is empty, and hold the mutex just while they touch the containers. Stored
// objects are retained on the way in and released on replacement or deallocation, outside the
// lock. Descriptions copy the contents first, then recurse through nested collections with growing
// indentation. The class definitions at the end must run before an instance is used, since they
// set the offsets at which the slots are found.
Class gNSArray = nullptr;
Class gNSMutableArray = nullptr;
Class gNSDictionary = nullptr;
Class gNSMutableDictionary = nullptr;

namespace {

using rt::internal::storage;

// ---- Arrays ------------------------------------------------------------------------------------

struct ArrayImpl {
  Mutex mutex;  // a mutable array may be read on one thread while another adds
  // Each pointer here owns one reference, taken in arrAddObject and given back in arrDealloc.
  std::vector<id> objects ZQV_GUARDED_BY(mutex);
};
std::size_t gArrayOffset = 0;
// Returns a reference into the object's own storage, so assigning to it changes the instance. The
// offset is right for NSMutableArray too, because that subclass adds no storage.
ArrayImpl*& arraySlot(id self) { return *storage<ArrayImpl*>(self, gArrayOffset); }
ArrayImpl* arrayImpl(id self) {
  ArrayImpl*& slot = arraySlot(self);
  // Making the record on demand lets an array that was allocated but never sent init work as an
  // empty one. This relies on a fresh instance having a null slot.
  if (slot == nullptr) slot = new ArrayImpl;
  return slot;
}

id arrInit(id self, SEL) {
  arrayImpl(self);
  return self;
}
// The receiver of a class method is the class itself, so this makes an instance of whichever class
// got the message. That is why +dictionary can be registered with the same function.
id arrMake(id self, SEL) { return rt::autorelease(rt::newObject(reinterpret_cast<Class>(self))); }
void arrDealloc(id self, SEL) {
  ArrayImpl* impl = arraySlot(self);
  if (impl != nullptr) {
    // Nothing else can reach an array being deallocated; the lock is for the analysis.
    std::vector<id> objects;
    {
      MutexLock lock(impl->mutex);
      // The objects are swapped out so that they are released after the lock is gone: a release
      // can run another object's dealloc, and the mutex must not be held, or destroyed, around
      // that.
      objects.swap(impl->objects);
    }
    for (id object : objects) rt::release(object);
    delete impl;
    arraySlot(self) = nullptr;
  }
  // The search for the next dealloc starts above NSArray, not above the object's own class. For an
  // NSMutableArray the latter would find this function again and recurse.
  rt::sendSuper<void>(gNSArray, self, rt::sel("dealloc"));
}
std::uintptr_t arrCount(id self, SEL) {
  ArrayImpl* impl = arrayImpl(self);
  MutexLock lock(impl->mutex);
  return impl->objects.size();
}
id arrObjectAtIndex(id self, SEL, std::uintptr_t index) {
  ArrayImpl* impl = arrayImpl(self);
  std::size_t count;
  {
    MutexLock lock(impl->mutex);
    count = impl->objects.size();
    // The object is returned without an extra retain; the array's reference is what keeps it
    // alive.
    if (index < count) return impl->objects[index];
  }
  char reason[160];
  // The reason is built after the lock is released. The upper bound is signed so that an empty
  // array reads as [0 .. -1] and not as a huge number.
  std::snprintf(reason, sizeof reason,
                "*** -[NSArray objectAtIndex:]: index %zu beyond bounds [0 .. %zd]",
                static_cast<std::size_t>(index), static_cast<std::ptrdiff_t>(count) - 1);
  rt::raiseException("NSRangeException", reason);
}
void arrAddObject(id self, SEL, id object) {
  if (object == nullptr) {
    rt::raiseException("NSInvalidArgumentException",
                       "*** -[NSMutableArray addObject:]: object cannot be nil");
  }
  ArrayImpl* impl = arrayImpl(self);
  // The array's reference is taken before the object becomes visible to other threads in the
  // vector.
  rt::retain(object);
  MutexLock lock(impl->mutex);
  impl->objects.push_back(object);
}

// Returns a snapshot of the pointers without retaining them, so it is good only while the array
// still holds those objects. Callers can then send messages to the elements with no lock held.
std::vector<id> arrayObjects(id self) {
  ArrayImpl* impl = arrayImpl(self);
  MutexLock lock(impl->mutex);
  return impl->objects;
}

// ---- Dictionaries ------------------------------------------------------------------------------

SEL hashSelector() {
  static const SEL op = rt::sel("hash");
  return op;
}
SEL isEqualSelector() {
  static const SEL op = rt::sel("isEqual:");
  return op;
}

// Keys are compared by isEqual: and hash, so strings with equal text are the same key.
struct KeyHash {
  std::size_t operator()(id key) const {
    return static_cast<std::size_t>(rt::send<std::uintptr_t>(key, hashSelector()));
  }
};
struct KeyEqual {
  bool operator()(id a, id b) const {
    // The pointer comparison comes first and spares a message send when the very same key object
    // is used.
    return a == b || rt::send<BOOL>(a, isEqualSelector(), b) == YES;
  }
};
struct DictionaryImpl {
  Mutex mutex;
  // The pairs own one reference to the key and one to the value.
  std::vector<std::pair<id, id>> entries ZQV_GUARDED_BY(mutex);  // in the order of insertion
  // Maps a key to its position in entries and borrows the key that entries owns. Positions stay
  // right because entries are appended or have their value replaced, but are not removed; a
  // removal would have to renumber the later ones.
  std::unordered_map<id, std::size_t, KeyHash, KeyEqual> index ZQV_GUARDED_BY(mutex);
};
std::size_t gDictionaryOffset = 0;
DictionaryImpl*& dictSlot(id self) { return *storage<DictionaryImpl*>(self, gDictionaryOffset); }
DictionaryImpl* dictImpl(id self) {
  DictionaryImpl*& slot = dictSlot(self);
  if (slot == nullptr) slot = new DictionaryImpl;
  return slot;
}

id dictInit(id self, SEL) {
  dictImpl(self);
  return self;
}
void dictDealloc(id self, SEL) {
  DictionaryImpl* impl = dictSlot(self);
  if (impl != nullptr) {
    // Nothing else can reach a dictionary being deallocated; the lock is for the analysis.
    std::vector<std::pair<id, id>> entries;
    {
      MutexLock lock(impl->mutex);
      // The index goes first, as it borrows keys that are about to be released.
      impl->index.clear();
      entries.swap(impl->entries);
    }
    for (auto& [key, value] : entries) {
      rt::release(key);
      rt::release(value);
    }
    delete impl;
    dictSlot(self) = nullptr;
  }
  rt::sendSuper<void>(gNSDictionary, self, rt::sel("dealloc"));
}
std::uintptr_t dictCount(id self, SEL) {
  DictionaryImpl* impl = dictImpl(self);
  MutexLock lock(impl->mutex);
  return impl->entries.size();
}
id dictObjectForKey(id self, SEL, id key) {
  // Answered before the lookup, because hashing works by sending a message to the key.
  if (key == nullptr) return nil;
  DictionaryImpl* impl = dictImpl(self);
  MutexLock lock(impl->mutex);
  auto it = impl->index.find(key);
  return it == impl->index.end() ? nil : impl->entries[it->second].second;
}
id dictAllKeys(id self, SEL) {
  DictionaryImpl* impl = dictImpl(self);
  id keys = rt::newObject(gNSMutableArray);
  std::vector<id> copy;
  {
    MutexLock lock(impl->mutex);
    // Copying under the lock and filling the new array afterwards keeps the dictionary's mutex
    // from being held while the array's is taken. The keys come out in insertion order.
    for (auto& entry : impl->entries) copy.push_back(entry.first);
  }
  for (id key : copy) arrAddObject(keys, nullptr, key);
  return rt::autorelease(keys);
}
void dictSetObjectForKey(id self, SEL, id object, id key) {
  if (object == nullptr || key == nullptr) {
    rt::raiseException("NSInvalidArgumentException",
                       object == nullptr
                           ? "*** -[NSMutableDictionary setObject:forKey:]: object cannot be nil"
                           : "*** -[NSMutableDictionary setObject:forKey:]: key cannot be nil");
  }
  DictionaryImpl* impl = dictImpl(self);
  // Strings are copied as keys, so a later change of a mutable key changes nothing here.
  id storedKey = isString(key) ? newString(textOf(key)) : rt::retain(key);
  // Both references are taken before the lock, so each path below starts out owning one on the key
  // and one on the object.
  rt::retain(object);
  id oldKey = nil;
  id oldValue = nil;
  {
    MutexLock lock(impl->mutex);
    auto it = impl->index.find(storedKey);
    if (it != impl->index.end()) {
      // The new key duplicates one already stored, so its reference is surplus. Setting a to x and
      // then a to y leaves one entry holding the first a and y; the second a and x are released
      // below.
      oldKey = storedKey;  // keep the first key
      oldValue = impl->entries[it->second].second;
      impl->entries[it->second].second = object;
    } else {
      impl->entries.emplace_back(storedKey, object);
      // The position is that of the pair just appended: the first entry gets 0, the second 1.
      impl->index.emplace(storedKey, impl->entries.size() - 1);
    }
  }
  // Released outside the lock, since the last release of a value can run code that comes back to
  // this dictionary. After a plain insertion both are nil.
  rt::release(oldKey);
  rt::release(oldValue);
}

// ---- Descriptions ------------------------------------------------------------------------------

// A string inside a collection is written bare when it is a plain word, else quoted with
// backslash escapes.
void appendQuotedIfNeeded(std::u16string& out, std::u16string_view text) {
  // Empty text counts as not plain, so it is written as a pair of quotes and not as nothing. For
  // example en-US stays bare, while two words with a space between them are quoted.
  bool plain = !text.empty();
  for (char16_t c : text) {
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
              c == u'_' || c == u'$' || c == u'.' || c == u'/' || c == u':' || c == u'-';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += text;
    return;
  }
  out.push_back(u'"');
  for (char16_t c : text) {
    switch (c) {
      case u'"':
        out += u"\\\"";
        break;
      case u'\\':
        out += u"\\\\";
        break;
      case u'\n':
        out += u"\\n";
        break;
      case u'\t':
        out += u"\\t";
        break;
      default:
        // Other characters are copied as they are: an accented letter forces the quotes but is not
        // escaped.
        out.push_back(c);
    }
  }
  out.push_back(u'"');
}

void appendIndent(std::u16string& out, int level) {
  out.append(static_cast<std::size_t>(level) * 4, u' ');
}

void describeNested(std::u16string& out, id object, int level);

void describeArray(std::u16string& out, id array, int level) {
  // Working on a copy matters because describing an element can send it a description message,
  // which must not happen under the array's lock.
  std::vector<id> objects = arrayObjects(array);
  out += u"(\n";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    appendIndent(out, level + 1);
    describeNested(out, objects[i], level + 1);
    // The comma separates and does not terminate: a and b at level 0 give an opening parenthesis,
    // a with a comma, b without one, each indented by four spaces, then the closing parenthesis.
    // An empty array is just the two parentheses on separate lines.
    if (i + 1 < objects.size()) out.push_back(u',');
    out.push_back(u'\n');
  }
  appendIndent(out, level);
  out.push_back(u')');
}

void describeDictionary(std::u16string& out, id dictionary, int level) {
  std::vector<std::pair<id, id>> entries;
  {
    DictionaryImpl* impl = dictImpl(dictionary);
    MutexLock lock(impl->mutex);
    entries = impl->entries;
  }
  out += u"{\n";
  for (auto& [key, value] : entries) {
    appendIndent(out, level + 1);
    describeNested(out, key, level + 1);
    out += u" = ";
    describeNested(out, value, level + 1);
    out += u";\n";
  }
  appendIndent(out, level);
  out.push_back(u'}');
}

void describeNested(std::u16string& out, id object, int level) {
  if (object != nullptr && rt::isKindOf(object, gNSArray)) {
    describeArray(out, object, level);
  } else if (object != nullptr && rt::isKindOf(object, gNSDictionary)) {
    describeDictionary(out, object, level);
  } else if (isString(object)) {
    appendQuotedIfNeeded(out, textOf(object));
  } else {
    // Objects of other classes go through their own description, and that text is quoted by the
    // same rule. A null object also ends up here and becomes (null) in quotes, because of the
    // parentheses.
    appendQuotedIfNeeded(out, describe16(object));
  }
}

id arrDescription(id self, SEL) {
  std::u16string text;
  describeArray(text, self, 0);
  return rt::autorelease(newString(std::move(text)));
}
id dictDescription(id self, SEL) {
  std::u16string text;
  describeDictionary(text, self, 0);
  return rt::autorelease(newString(std::move(text)));
}

}  // namespace

void defineCollectionClasses() {
  using rt::internal::classMethod;
  using rt::internal::defineClass;
  using rt::internal::method;
  Class array = defineClass(rt::internal::gNSObject, "NSArray", sizeof(void*));
  gNSArray = array;
  // The offset must be known before the first array is made, as arraySlot adds it to reach the
  // pointer-sized extra storage requested above.
  gArrayOffset = rt::internal::extraOffset(array);
  classMethod(array, "array", &arrMake, "@@:");
  method(array, "init", &arrInit, "@@:");
  method(array, "dealloc", &arrDealloc, "v@:");
  method(array, "count", &arrCount, "I@:");
  method(array, "objectAtIndex:", &arrObjectAtIndex, "@@:I");
  method(array, "description", &arrDescription, "@@:");
  // The subclass asks for no storage of its own and registers just the mutating method; the rest
  // is inherited, working on the same slot.
  Class mutableArray = defineClass(array, "NSMutableArray");
  gNSMutableArray = mutableArray;
  method(mutableArray, "addObject:", &arrAddObject, "v@:@");

  Class dictionary = defineClass(rt::internal::gNSObject, "NSDictionary", sizeof(void*));
  gNSDictionary = dictionary;
  gDictionaryOffset = rt::internal::extraOffset(dictionary);
  classMethod(dictionary, "dictionary", &arrMake, "@@:");
  method(dictionary, "init", &dictInit, "@@:");
  method(dictionary, "dealloc", &dictDealloc, "v@:");
  method(dictionary, "count", &dictCount, "I@:");
  method(dictionary, "objectForKey:", &dictObjectForKey, "@@:@");
  method(dictionary, "allKeys", &dictAllKeys, "@@:");
  method(dictionary, "description", &dictDescription, "@@:");
  Class mutableDictionary = defineClass(dictionary, "NSMutableDictionary");
  gNSMutableDictionary = mutableDictionary;
  method(mutableDictionary, "setObject:forKey:", &dictSetObjectForKey, "v@:@@");
}

}  // namespace zqv::fnd
