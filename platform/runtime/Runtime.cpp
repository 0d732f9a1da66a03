// Classes, selectors, method lookup and message sends.
//
// Writes to the class tables (definitions, added or replaced methods) take one runtime lock.
// Message sends read a per-class method cache without any lock: a cache only ever gains entries
// in place, and a full or outdated cache is replaced by a new one while the old one stays
// allocated, so a concurrent reader never sees freed memory.
#include "runtime/Runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/ClassSetup.h"
#include "internal/Hooks.h"
#include "internal/ThreadSafety.h"
#include "zqv/foundation.h"

namespace zqv::rt {
namespace internal {
namespace {

// The runtime lock guards every class's own method table and ivar list, the list of classes
// and the replacement of caches. It is recursive because a class setup may define classes.
RecursiveMutex& runtimeMutex() {
  // Allocated once and never destroyed, so that sends made while the process's static objects are
  // being destroyed still find it. The other tables here do the same.
  static auto* mutex = new RecursiveMutex;
  return *mutex;
}

// Every class and metaclass ever allocated; they live for the process.
std::vector<Class>& allClasses() ZQV_REQUIRES(runtimeMutex()) {
  static auto* classes = new std::vector<Class>;
  return *classes;
}

// Registered classes by name.
struct Registry {
  SharedMutex mutex;
  std::unordered_map<std::string, Class> byName ZQV_GUARDED_BY(mutex);
  // A name enters when allocateClassPair reserves it, before byName has it, so two threads cannot
  // both build a class of that name.
  std::unordered_set<std::string> taken ZQV_GUARDED_BY(mutex);  // registered or still being defined
};
std::atomic<zqv::platform::hooks::ClassFilter> gHiddenFilter{nullptr};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// ---- Method caches --------------------------------------------------------------------------

// Marks "no implementation" in a cache, so that negative answers are cached too.
void noMethodMarker() {}
const IMP kNoMethod = &noMethodMarker;

// One slot that stays empty, shared by all classes that have no cache of their own: every probe
// misses at once, so the send path needs no null check. It is never written to; cacheInsert
// replaces it.
MethodCache* emptyCache() {
  static MethodCache* empty = [] {
    auto* c = static_cast<MethodCache*>(std::calloc(1, sizeof(MethodCache)));
    c->mask = 0;
    c->count = 0;
    c->shared = true;
    return c;
  }();
  return empty;
}

// Replaced caches; kept so that readers holding them stay safe.
std::vector<MethodCache*>& retiredCaches() ZQV_REQUIRES(runtimeMutex()) {
  static auto* retired = new std::vector<MethodCache*>;
  return *retired;
}

// The capacity must be a power of two, because the mask stands in for a modulo. The struct has one
// entry itself, hence capacity - 1 more, and calloc's zeros make every selector null, which means
// empty.
MethodCache* newCache(std::uint32_t capacity) {
  std::size_t bytes = sizeof(MethodCache) + (capacity - 1) * sizeof(CacheEntry);
  auto* c = static_cast<MethodCache*>(std::calloc(1, bytes));
  if (c == nullptr) throw std::bad_alloc();
  c->mask = capacity - 1;
  c->count = 0;
  c->shared = false;
  return c;
}

// Addresses of aligned selectors share their low bits, so these are shifted out and higher bits
// mixed in. For address 4096 and mask 15: 512 xor 2 is 514, and 514 & 15 gives slot 2.
inline std::uint32_t slotOf(SEL sel, std::uint32_t mask) {
  auto bits = reinterpret_cast<std::uintptr_t>(sel);
  return static_cast<std::uint32_t>((bits >> 3) ^ (bits >> 11)) & mask;
}

// Lock-free probe: the cached answer (kNoMethod for a cached miss), or null when not cached.
inline IMP probe(const MethodCache* cache, SEL sel) {
  std::uint32_t mask = cache->mask;
  std::uint32_t i = slotOf(sel, mask);
  for (std::uint32_t n = 0; n <= mask; ++n) {
    // The acquire pairs with the release in insertInPlace: a reader that sees the selector also
    // sees its implementation, so the next load can be relaxed.
    SEL s = cache->entries[i].sel.load(std::memory_order_acquire);
    if (s == sel) return cache->entries[i].imp.load(std::memory_order_relaxed);
    if (s == nullptr) return nullptr;
    i = (i + 1) & mask;
  }
  return nullptr;
}

// Needs the runtime lock once the cache is published, a free slot and a selector not yet present:
// a full cache would make the loop endless, and duplicates are not looked for.
void insertInPlace(MethodCache* cache, SEL sel, IMP imp) {
  std::uint32_t i = slotOf(sel, cache->mask);
  while (cache->entries[i].sel.load(std::memory_order_relaxed) != nullptr) {
    i = (i + 1) & cache->mask;
  }
  // The implementation goes in first; with the order reversed a reader could match the selector
  // and read a null implementation.
  cache->entries[i].imp.store(imp, std::memory_order_relaxed);
  cache->entries[i].sel.store(sel, std::memory_order_release);
  ++cache->count;
}

// Under the runtime lock: adds an answer to `cls`'s cache, growing it when three quarters full.
void cacheInsert(Class cls, SEL sel, IMP imp) ZQV_REQUIRES(runtimeMutex()) {
  MethodCache* cache = cls->cache.load(std::memory_order_relaxed);
  // A cache of 16 takes 12 entries: the twelfth gives 48 > 48, which is false, and the thirteenth
  // gives 52 > 48 and doubles it to 32. A slot thus stays empty, which ends probes and lets
  // insertions finish.
  if (cache->shared || (cache->count + 1) * 4 > (cache->mask + 1) * 3) {
    std::uint32_t capacity = cache->shared ? 16 : (cache->mask + 1) * 2;
    MethodCache* grown = newCache(capacity);
    if (!cache->shared) {
      for (std::uint32_t i = 0; i <= cache->mask; ++i) {
        SEL s = cache->entries[i].sel.load(std::memory_order_relaxed);
        if (s != nullptr) insertInPlace(grown, s, cache->entries[i].imp.load());
      }
    }
    insertInPlace(grown, sel, imp);
    cls->cache.store(grown, std::memory_order_release);
    if (!cache->shared) retiredCaches().push_back(cache);
    return;
  }
  insertInPlace(cache, sel, imp);
}

// Under the runtime lock: forgets the cached lookups of `changed` and of every class that
// inherits from it (one of its methods changed).
void flushCaches(Class changed) ZQV_REQUIRES(runtimeMutex()) {
  // Scans metaclasses too: the root metaclass inherits from the root class, so a change to a root
  // instance method also empties the caches of that root's metaclasses.
  for (Class cls : allClasses()) {
    bool inherits = false;
    for (Class c = cls; c != nullptr; c = c->super) {
      if (c == changed) {
        inherits = true;
        break;
      }
    }
    if (!inherits) continue;
    MethodCache* old = cls->cache.exchange(emptyCache(), std::memory_order_acq_rel);
    if (!old->shared) retiredCaches().push_back(old);
  }
}

// Under the runtime lock: the implementation along the superclass chain, or null.
const Method* lookUpOwnChain(Class cls, SEL sel) ZQV_REQUIRES(runtimeMutex()) {
  for (Class c = cls; c != nullptr; c = c->super) {
    auto it = c->methods.find(sel);
    if (it != c->methods.end()) return &it->second;
  }
  return nullptr;
}

// ---- Class setups ----------------------------------------------------------------------------

struct Setup {
  void (*fn)();
  int order;
  std::size_t sequence;
};
struct SetupState {
  RecursiveMutex mutex;
  std::vector<Setup> pending ZQV_GUARDED_BY(mutex);
  std::size_t sequence ZQV_GUARDED_BY(mutex) = 0;
  bool running ZQV_GUARDED_BY(mutex) = false;
  std::atomic<bool> done{false};
};
SetupState& setupState() {
  static auto* s = new SetupState;
  return *s;
}

void defineRootClassesOnce();

// ---- The send observer --------------------------------------------------------------------------

std::atomic<zqv::platform::hooks::SendObserver> gSendObserver{nullptr};

void observe(zqv::platform::hooks::SendObserver observer, id self, SEL sel) {
  if (self == nullptr) {
    observer("nil", false, sel->name);
  } else if (self->isa->isMeta) {
    observer(reinterpret_cast<Class>(self)->name.c_str(), true, sel->name);
  } else {
    observer(self->isa->name.c_str(), false, sel->name);
  }
}

Class allocateOne(Class isa, Class super, std::string_view name, bool isMeta)
    ZQV_REQUIRES(runtimeMutex()) {
  auto* cls = new zqv_class;
  cls->isa = isa;
  cls->refs.store(1, std::memory_order_relaxed);
  cls->super = super;
  cls->name = std::string(name);
  cls->isMeta = isMeta;
  cls->cache.store(emptyCache(), std::memory_order_relaxed);
  allClasses().push_back(cls);
  return cls;
}

[[noreturn]] void unrecognized(id self, SEL sel) {
  char text[512];
  if (self->isa->isMeta) {
    std::snprintf(text, sizeof text, "+[%s %s]: unrecognized selector sent to class %p",
                  reinterpret_cast<Class>(self)->name.c_str(), sel->name, static_cast<void*>(self));
  } else {
    std::snprintf(text, sizeof text, "-[%s %s]: unrecognized selector sent to instance %p",
                  self->isa->name.c_str(), sel->name, static_cast<void*>(self));
  }
  raiseException("NSInvalidArgumentException", text);
}

}  // namespace

void ensureClassSetup() {
  SetupState& s = setupState();
  if (s.done.load(std::memory_order_acquire)) return;
  RecursiveMutexLock lock(s.mutex);
  // Two cases return: another thread finished the setups while this one waited, or this thread is
  // inside a setup and has come back through defineClass. Other threads wait on the mutex, so they
  // do not see classes half set up.
  if (s.done.load(std::memory_order_relaxed) || s.running) return;
  s.running = true;
  defineRootClassesOnce();
  // Setups may register further setups while they run; run until none is left.
  while (!s.pending.empty()) {
    std::vector<Setup> batch;
    // Swapping empties pending, so a setup can add to it without disturbing this loop. What it
    // adds runs after the whole batch: with orders 0 and 10 queued, an order 5 added by the first
    // runs after 10.
    batch.swap(s.pending);
    std::stable_sort(batch.begin(), batch.end(), [](const Setup& a, const Setup& b) {
      return a.order != b.order ? a.order < b.order : a.sequence < b.sequence;
    });
    for (const Setup& setup : batch) setup.fn();
  }
  s.running = false;
  // Set last, since a thread that sees it skips the lock and uses the classes at once.
  s.done.store(true, std::memory_order_release);
}

// Defined in RootClasses.cpp.
void defineRootClasses();

namespace {
void defineRootClassesOnce() { defineRootClasses(); }
}  // namespace

// The steps have a fixed order: storage can be added only before registration, and registration
// makes the class findable by name. A name already taken ends the process, because two definitions
// cannot share it.
Class defineClass(Class superclass, const char* name, std::size_t extraSize,
                  std::size_t extraAlignment) {
  Class cls = allocateClassPair(superclass, name);
  if (cls == nullptr) {
    std::fprintf(stderr, "platform: class %s is defined twice\n", name);
    std::abort();
  }
  if (extraSize > 0) addIvar(cls, "_zqvStorage", extraSize, extraAlignment, "?");
  registerClassPair(cls);
  return cls;
}

// No real storage has offset 0, since an instance begins with its object header, so 0 can stand
// for none.
std::size_t extraOffset(Class cls) {
  std::ptrdiff_t offset = ivarOffset(cls, "_zqvStorage");
  return offset < 0 ? 0 : static_cast<std::size_t>(offset);
}

namespace {
std::size_t alignmentOf(Class cls) {
  return std::max<std::size_t>(cls->instanceAlignment, alignof(zqv_object));
}
// What malloc's own alignment covers is allocated with malloc, so that it can be resized.
bool plainAllocation(std::size_t alignment) { return alignment <= alignof(std::max_align_t); }
}  // namespace

id allocInstance(Class cls, std::size_t trailing) {
  const std::size_t alignment = alignmentOf(cls);
  const std::size_t fixed = trailing == 0 ? cls->instanceSize : trailingOffset(cls);
  // Subtracting on the right keeps the test itself from wrapping. Leaving room for the alignment
  // also covers the rounding up further down.
  if (trailing > std::numeric_limits<std::size_t>::max() - fixed - alignment) {
    throw std::bad_alloc();
  }
  std::size_t size = std::max<std::size_t>(fixed + trailing, sizeof(zqv_object));
  void* memory;
  if (plainAllocation(alignment)) {
    memory = std::malloc(size);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment: 40 bytes at alignment 32
    // become (40 + 31) / 32 * 32 = 64.
    size = (size + alignment - 1) / alignment * alignment;
    memory = std::aligned_alloc(alignment, size);
  }
  if (memory == nullptr) throw std::bad_alloc();
  // The instance variables start zero-filled; trailing bytes are the caller's to write.
  std::memset(memory, 0, trailing == 0 ? size : cls->instanceSize);
  auto* object = static_cast<zqv_object*>(memory);
  object->isa = cls;
  object->refs.store(1, std::memory_order_relaxed);
  return object;
}

// The object may move, so the caller must go on with the answer and have no other pointers to the
// old address. A class with extra alignment is left alone, because realloc keeps only malloc's
// alignment; a failed realloc leaves the old block valid, and that is answered.
id shrinkInstance(id object, std::size_t trailing) {
  Class cls = object->isa;
  if (!plainAllocation(alignmentOf(cls))) return object;
  const std::size_t size =
      std::max<std::size_t>(trailingOffset(cls) + trailing, sizeof(zqv_object));
  void* moved = std::realloc(object, size);
  return moved != nullptr ? static_cast<id>(moved) : object;
}

// free takes memory from malloc and aligned_alloc alike. Nothing the instance holds is released
// here; that is the work of the dealloc methods before it.
void freeInstance(id object) { std::free(object); }

}  // namespace internal

using namespace internal;

// ---- Classes -------------------------------------------------------------------------------

Class lookUpClass(const char* name) {
  ensureClassSetup();
  if (name == nullptr) return nil;
  Registry& r = registry();
  ReaderLock lock(r.mutex);
  auto it = r.byName.find(name);
  if (it == r.byName.end()) return nil;
  // The filter runs under the registry's reader lock, so it must not define classes, which takes
  // the writer lock. It is asked about registered names only, and a hidden name still counts as
  // taken.
  if (auto hidden = gHiddenFilter.load(std::memory_order_acquire); hidden != nullptr) {
    if (hidden(name)) return nil;
  }
  return it->second;
}

Class allocateClassPair(Class super, const char* name) {
  ensureClassSetup();
  if (name == nullptr || *name == '\0') return nil;
  Registry& r = registry();
  {
    WriterLock lock(r.mutex);
    if (!r.taken.insert(name).second) return nil;
  }
  RecursiveMutexLock lock(runtimeMutex());
  // The metaclass of a root class inherits from the root class itself; every metaclass is an
  // instance of the root metaclass.
  Class rootMeta = nullptr;
  if (super != nullptr) {
    Class root = super;
    while (root->super != nullptr) root = root->super;
    rootMeta = root->isa;
  }
  // The metaclass's superclass is the superclass's metaclass, so class methods are inherited along
  // the same line as instance methods.
  Class meta = allocateOne(nullptr, super != nullptr ? super->isa : nullptr, name, true);
  Class cls = allocateOne(meta, super, name, false);
  if (super == nullptr) {
    // This closes the loop at the top: the root metaclass is its own class, and a class send that
    // finds no class method goes on to the root's instance methods.
    meta->isa = meta;
    meta->super = cls;
  } else {
    meta->isa = rootMeta;
  }
  // The superclass's size is copied now and not followed later, so a superclass needs all its
  // ivars before it is subclassed.
  cls->instanceSize = super != nullptr ? super->instanceSize : sizeof(zqv_object);
  cls->instanceAlignment = super != nullptr ? super->instanceAlignment : alignof(zqv_object);
  meta->instanceSize = sizeof(zqv_class);
  return cls;
}

bool addIvar(Class cls, const char* name, std::size_t size, std::size_t alignment,
             const char* types) {
  if (cls == nullptr || name == nullptr || cls->isMeta) return false;
  if (alignment == 0) alignment = 1;
  if ((alignment & (alignment - 1)) != 0) return false;
  RecursiveMutexLock lock(runtimeMutex());
  // Once registered a class may have instances, whose size can no longer change.
  if (cls->registered) return false;
  for (Class c = cls; c != nullptr; c = c->super) {
    for (const Ivar& v : c->ivars) {
      if (v.name == name) return false;
    }
  }
  std::size_t offset = (cls->instanceSize + alignment - 1) / alignment * alignment;
  cls->ivars.push_back(
      Ivar{name, types != nullptr ? types : "", static_cast<std::ptrdiff_t>(offset), size});
  cls->instanceSize = offset + size;
  cls->instanceAlignment = std::max(cls->instanceAlignment, alignment);
  return true;
}

bool addMethod(Class cls, SEL sel, IMP imp, const char* types) {
  if (cls == nullptr || sel == nullptr || imp == nullptr) return false;
  RecursiveMutexLock lock(runtimeMutex());
  // Looks at this class alone, so an inherited method can be overridden, while one the class
  // already has is left as it is.
  if (cls->methods.count(sel) != 0) return false;
  cls->methods.emplace(sel, Method{imp, types != nullptr ? types : ""});
  flushCaches(cls);
  return true;
}

void registerClassPair(Class cls) {
  if (cls == nullptr || cls->isMeta) return;
  {
    RecursiveMutexLock lock(runtimeMutex());
    if (cls->registered) return;
    // Closes the layout before the name is published, so a class found by name no longer accepts
    // ivars.
    cls->registered = true;
    cls->isa->registered = true;
  }
  Registry& r = registry();
  WriterLock lock(r.mutex);
  r.byName.emplace(cls->name, cls);
}

Class getClass(id object) { return object == nullptr ? nil : object->isa; }
Class metaclass(Class cls) { return cls == nullptr ? nil : cls->isa; }
Class superclass(Class cls) { return cls == nullptr ? nil : cls->super; }
const char* className(Class cls) { return cls == nullptr ? "nil" : cls->name.c_str(); }
std::size_t instanceSize(Class cls) { return cls == nullptr ? 0 : cls->instanceSize; }

bool isKindOf(id object, Class cls) {
  if (object == nullptr || cls == nullptr) return false;
  // For a class object the walk goes through the metaclasses and ends at the root class, so every
  // class object is a kind of its root class.
  for (Class c = object->isa; c != nullptr; c = c->super) {
    if (c == cls) return true;
  }
  return false;
}

std::ptrdiff_t ivarOffset(Class cls, const char* name) {
  if (name == nullptr) return -1;
  RecursiveMutexLock lock(runtimeMutex());
  for (Class c = cls; c != nullptr; c = c->super) {
    for (const Ivar& v : c->ivars) {
      if (v.name == name) return v.offset;
    }
  }
  return -1;
}

const char* ivarTypes(Class cls, const char* name) {
  if (name == nullptr) return nullptr;
  RecursiveMutexLock lock(runtimeMutex());
  for (Class c = cls; c != nullptr; c = c->super) {
    for (const Ivar& v : c->ivars) {
      if (v.name == name) return v.types.c_str();
    }
  }
  return nullptr;
}

// ---- Selectors ---------------------------------------------------------------------------------

namespace {

// Interned selectors in an open-addressing table that readers probe without a lock. Slots are
// only ever filled; a fuller table replaces the old one, which stays allocated for readers
// that still hold it.
struct SelectorTable {
  std::uint32_t mask;
  std::uint32_t count;
  std::atomic<zqv_selector*> slots[1];
};

SelectorTable* newSelectorTable(std::uint32_t capacity) {
  std::size_t bytes = sizeof(SelectorTable) + (capacity - 1) * sizeof(std::atomic<zqv_selector*>);
  auto* t = static_cast<SelectorTable*>(std::calloc(1, bytes));
  if (t == nullptr) throw std::bad_alloc();
  t->mask = capacity - 1;
  return t;
}

std::atomic<SelectorTable*> gSelectors{nullptr};
Mutex& selectorMutex() {
  static auto* mutex = new Mutex;
  return *mutex;
}
std::vector<SelectorTable*>& retiredSelectorTables() ZQV_REQUIRES(selectorMutex()) {
  static auto* retired = new std::vector<SelectorTable*>;
  return *retired;
}

std::uint32_t hashName(const char* name) {
  std::uint32_t h = 2166136261u;
  for (const char* p = name; *p != '\0'; ++p) {
    h ^= static_cast<unsigned char>(*p);
    h *= 16777619u;
  }
  return h;
}

zqv_selector* findSelector(const SelectorTable* t, const char* name, std::uint32_t hash) {
  for (std::uint32_t i = hash & t->mask, n = 0; n <= t->mask; ++n, i = (i + 1) & t->mask) {
    zqv_selector* s = t->slots[i].load(std::memory_order_acquire);
    if (s == nullptr) return nullptr;
    if (std::strcmp(s->name, name) == 0) return s;
  }
  return nullptr;
}

void placeSelector(SelectorTable* t, zqv_selector* s, std::uint32_t hash) {
  std::uint32_t i = hash & t->mask;
  while (t->slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & t->mask;
  t->slots[i].store(s, std::memory_order_release);
  ++t->count;
}

}  // namespace

SEL registerName(const char* name) {
  if (name == nullptr) return nullptr;
  std::uint32_t hash = hashName(name);
  SelectorTable* table = gSelectors.load(std::memory_order_acquire);
  if (table != nullptr) {
    // A hit needs no lock. A miss proves nothing, since the table may be outdated or another
    // thread may be adding the name, so the search is repeated under the lock.
    if (zqv_selector* found = findSelector(table, name, hash)) return found;
  }
  MutexLock lock(selectorMutex());
  table = gSelectors.load(std::memory_order_relaxed);
  if (table != nullptr) {
    if (zqv_selector* found = findSelector(table, name, hash)) return found;
  }
  // Keeps the table at most half full: 1024 slots take 512 selectors, and the 513th gives 513 * 2
  // = 1026 > 1024 and doubles the table. The free slots let placeSelector's loop end.
  if (table == nullptr || (table->count + 1) * 2 > table->mask + 1) {
    SelectorTable* grown = newSelectorTable(table == nullptr ? 1024 : (table->mask + 1) * 2);
    if (table != nullptr) {
      for (std::uint32_t i = 0; i <= table->mask; ++i) {
        zqv_selector* s = table->slots[i].load(std::memory_order_relaxed);
        if (s != nullptr) placeSelector(grown, s, hashName(s->name));
      }
    }
    gSelectors.store(grown, std::memory_order_release);
    // The old table stays allocated (and reachable) for concurrent readers.
    if (table != nullptr) retiredSelectorTables().push_back(table);
    table = grown;
  }
  // The name is copied, so the caller's buffer may go away. One selector exists per name, which
  // lets the method tables and caches compare pointers and not text.
  std::size_t length = std::strlen(name);
  char* copy = new char[length + 1];
  std::memcpy(copy, name, length + 1);
  auto* sel = new zqv_selector{copy};
  placeSelector(table, sel, hash);
  return sel;
}

const char* selName(SEL sel) { return sel == nullptr ? "" : sel->name; }

// ---- Method lookup -----------------------------------------------------------------------------

namespace {
// Fills the cache on a miss: the chain is searched under the runtime lock.
[[gnu::noinline]] IMP lookUpAndCache(Class cls, SEL sel) {
  RecursiveMutexLock lock(runtimeMutex());
  // Another thread may have cached the answer while this one waited. The second probe also keeps
  // duplicates out of the cache, and the lock, held from search to insertion, keeps an outdated
  // answer from being stored after a flush.
  IMP imp = probe(cls->cache.load(std::memory_order_relaxed), sel);
  if (imp == nullptr) {
    const Method* m = lookUpOwnChain(cls, sel);
    imp = m != nullptr ? m->imp : kNoMethod;
    cacheInsert(cls, sel, imp);
  }
  return imp == kNoMethod ? nullptr : imp;
}

// The implementation for `sel` in `cls`'s chain, through the cache; null when none.
inline IMP lookUp(Class cls, SEL sel) {
  IMP imp = probe(cls->cache.load(std::memory_order_acquire), sel);
  if (imp != nullptr) [[likely]] {
    return imp == kNoMethod ? nullptr : imp;
  }
  return lookUpAndCache(cls, sel);
}
}  // namespace

IMP internal::methodFor(Class cls, SEL sel) {
  if (cls == nullptr || sel == nullptr) return nullptr;
  return lookUp(cls, sel);
}

IMP findMethod(Class cls, SEL sel) { return methodFor(cls, sel); }

const char* methodTypes(Class cls, SEL sel) {
  if (cls == nullptr || sel == nullptr) return nullptr;
  RecursiveMutexLock lock(runtimeMutex());
  const Method* m = lookUpOwnChain(cls, sel);
  return m != nullptr ? m->types.c_str() : nullptr;
}

bool instancesRespond(Class cls, SEL sel) { return methodFor(cls, sel) != nullptr; }

IMP replaceMethod(Class cls, SEL sel, IMP imp, const char* types) {
  if (cls == nullptr || sel == nullptr || imp == nullptr) return nullptr;
  RecursiveMutexLock lock(runtimeMutex());
  // Stays null when the method was only inherited; a caller that wants to call through to that one
  // must look it up before replacing.
  IMP previous = nullptr;
  auto it = cls->methods.find(sel);
  if (it != cls->methods.end()) {
    previous = it->second.imp;
    it->second.imp = imp;
    if (types != nullptr) it->second.types = types;
  } else {
    cls->methods.emplace(sel, Method{imp, types != nullptr ? types : ""});
  }
  flushCaches(cls);
  return previous;
}

void removeMethod(Class cls, SEL sel) {
  if (cls == nullptr || sel == nullptr) return;
  RecursiveMutexLock lock(runtimeMutex());
  if (cls->methods.erase(sel) != 0) flushCaches(cls);
}

IMP resolveSend(id self, SEL sel) {
  if (auto observer = gSendObserver.load(std::memory_order_acquire)) [[unlikely]] {
    observe(observer, self, sel);
  }
  // Null is answered for a nil receiver alone; otherwise the result can be called, because
  // unrecognized does not return.
  if (self == nullptr) return nullptr;
  IMP imp = lookUp(self->isa, sel);
  if (imp == nullptr) [[unlikely]] {
    unrecognized(self, sel);
  }
  return imp;
}

IMP resolveSendSuper(Class cls, id self, SEL sel) {
  if (auto observer = gSendObserver.load(std::memory_order_acquire)) [[unlikely]] {
    observe(observer, self, sel);
  }
  if (self == nullptr) return nullptr;
  // A class method names its class; its super sends search the metaclass chain.
  if (self->isa->isMeta && cls != nullptr && !cls->isMeta) cls = cls->isa;
  // The search starts above the class that defines the calling method, not above the receiver's
  // class. Otherwise a method inherited by a subclass would find itself again and recurse without
  // end.
  Class start = cls != nullptr ? cls->super : nullptr;
  IMP imp = start != nullptr ? lookUp(start, sel) : nullptr;
  if (imp == nullptr) [[unlikely]] {
    unrecognized(self, sel);
  }
  return imp;
}

// ---- Reference counts --------------------------------------------------------------------------

id retain(id object) {
  // Counting goes through a send so that overrides hold: class objects ignore it, and a pool's
  // release drains the pool. The selector is looked up once.
  static const SEL op = sel("retain");
  return send<id>(object, op);
}
void release(id object) {
  static const SEL op = sel("release");
  send<void>(object, op);
}
id autorelease(id object) {
  static const SEL op = sel("autorelease");
  return send<id>(object, op);
}
// Reads the field without a send, so a class object shows the 1 from allocateOne, where its
// retainCount method answers UINTPTR_MAX.
std::uint32_t retainCount(id object) {
  return object == nullptr ? 0 : object->refs.load(std::memory_order_acquire);
}
id newObject(Class cls) {
  id object = send<id>(cls, sel("alloc"));
  return send<id>(object, sel("init"));
}

}  // namespace zqv::rt

// ---- Class setups
// ---------------------------------------------------------------------------------

namespace zqv::platform {

void addClassSetup(void (*setup)(), int order) {
  using namespace zqv::rt::internal;
  SetupState& s = setupState();
  RecursiveMutexLock lock(s.mutex);
  s.pending.push_back(Setup{setup, order, s.sequence++});
  // A setup registered after the others have run (a library loaded later) runs at once.
  if (s.done.load(std::memory_order_relaxed)) {
    // The entry is taken out before it runs, so a setup that registers another one in turn does
    // not run twice.
    std::vector<Setup> batch;
    batch.swap(s.pending);
    for (const Setup& one : batch) one.fn();
  }
}

namespace hooks {

// Null switches observing off again; a send already under way may still call the old observer.
void setSendObserver(SendObserver observer) {
  zqv::rt::internal::gSendObserver.store(observer, std::memory_order_release);
}

void setHiddenClassFilter(ClassFilter filter) {
  zqv::rt::internal::gHiddenFilter.store(filter, std::memory_order_release);
}

}  // namespace hooks
}  // namespace zqv::platform
