// The root classes that every other class builds on: NSObject, NSAutoreleasePool and
// NSException, and the raising of platform exceptions.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/Console.h"
#include "internal/ThreadSafety.h"
#include "runtime/Runtime.h"
#include "zqv/foundation.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define ZQV_LSAN_IGNORE(p) __lsan_ignore_object(p)
#else
#define ZQV_LSAN_IGNORE(p) ((void)(p))
#endif

namespace zqv::rt {
namespace internal {

// These stay null until defineRootClasses runs, which ensureClassSetup sees to.
Class gNSObject = nullptr;
Class gNSException = nullptr;
Class gNSAutoreleasePool = nullptr;

namespace {

// ---- Reference counts without a send (for the runtime's own holds) ----------------------------

void holdDirect(id object) {
  if (object != nullptr && !isClassObject(object)) {
    object->refs.fetch_add(1, std::memory_order_relaxed);
  }
}
// The last drop still sends dealloc, so a subclass's cleanup runs; only the counting bypasses
// overridden methods.
void dropDirect(id object) {
  if (object != nullptr && !isClassObject(object)) {
    // The release half publishes this holder's writes, and the acquire half lets the thread that
    // takes the count to 0 see them before dealloc.
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      static const SEL dealloc = sel("dealloc");
      send<void>(object, dealloc);
    }
  }
}

// ---- Autorelease pools
// ---------------------------------------------------------------------------

// The pools of one thread, newest last. Pools keep their thread's stack alive, so a pool can be
// released from another thread or after its thread has ended.
struct PoolStack {
  Mutex mutex;
  std::vector<id> pools ZQV_GUARDED_BY(mutex);
};

// A pool's entries live in chunks of one page each, so that an entry costs one pointer and a
// pool of a million entries never copies them to grow.
struct PoolChunk {
  PoolChunk* older;
  std::size_t count;
  id* objects() { return reinterpret_cast<id*>(this + 1); }  // the entries follow the header
};
constexpr std::size_t kPoolChunkBytes = 4096 - 2 * sizeof(void*);  // a page with malloc's header
// With 8-byte pointers a chunk has 4096 - 16 = 4080 bytes, of which the header takes 16, leaving
// (4080 - 16) / 8 = 508 entries.
constexpr std::size_t kPoolChunkCapacity = (kPoolChunkBytes - sizeof(PoolChunk)) / sizeof(id);

// Lives outside the instance, which holds just a pointer to it: allocInstance zero-fills memory
// and runs no C++ constructor, so a shared_ptr could not start its life there. A null pointer
// means init has not run.
struct PoolData {
  std::shared_ptr<PoolStack> stack;
  PoolChunk* newest ZQV_GUARDED_BY(stack->mutex) = nullptr;
};

std::size_t gPoolOffset = 0;

PoolData*& poolData(id pool) { return *storage<PoolData*>(pool, gPoolOffset); }

// Null on a thread until its first pool is initialised; poolInit creates the stack, and
// objAutorelease treats null as having no pool.
std::shared_ptr<PoolStack>& threadPools() {
  thread_local std::shared_ptr<PoolStack> stack;
  return stack;
}

// An object autoreleased again right after itself (the same string answered to every caller,
// say) takes no entry of its own: the entry after the object counts its further releases. Such
// a count entry has its lowest bit set, which no object's address has.
constexpr std::uintptr_t kRepeatBit = 1;
bool isRepeat(id entry) { return (reinterpret_cast<std::uintptr_t>(entry) & kRepeatBit) != 0; }
std::uintptr_t repeats(id entry) { return reinterpret_cast<std::uintptr_t>(entry) >> 1; }
// A count of 1 is stored as 3 and a count of 2 as 5; repeats shifts the flag bit off again.
id repeatEntry(std::uintptr_t count) { return reinterpret_cast<id>((count << 1) | kRepeatBit); }

// Under the stack's lock: adds an entry to the pool.
void poolAdd(PoolData* data, id object) ZQV_REQUIRES(data->stack->mutex) {
  PoolChunk* chunk = data->newest;
  if (chunk != nullptr && chunk->count > 0) {
    id* entries = chunk->objects();
    id& last = entries[chunk->count - 1];
    // A count entry follows its object in the same chunk, so count is at least 2 here and the
    // index count - 2 is in range. Autoreleasing X three times leaves two entries, X and a count
    // of 2, which the drain turns into three releases.
    if (isRepeat(last) && entries[chunk->count - 2] == object) {
      last = repeatEntry(repeats(last) + 1);
      return;
    }
    // In a full chunk the count entry would land in the next chunk, apart from its object, so the
    // object is stored again there as a plain entry.
    if (last == object && chunk->count < kPoolChunkCapacity) {
      entries[chunk->count++] = repeatEntry(1);
      return;
    }
  }
  if (chunk == nullptr || chunk->count == kPoolChunkCapacity) {
    auto* fresh = static_cast<PoolChunk*>(std::malloc(kPoolChunkBytes));
    if (fresh == nullptr) throw std::bad_alloc();
    fresh->older = chunk;
    fresh->count = 0;
    data->newest = fresh;
    chunk = fresh;
  }
  chunk->objects()[chunk->count++] = object;
}

id poolInit(id self, SEL) {
  auto& stack = threadPools();
  if (!stack) stack = std::make_shared<PoolStack>();
  auto* data = new PoolData{stack};
  // The data must be in place before the pool is pushed, because objAutorelease reads it from
  // whatever pool is last on the stack.
  poolData(self) = data;
  MutexLock lock(stack->mutex);
  stack->pools.push_back(self);
  return self;
}

// Chunks taken out of a pool, oldest first; what is left of them is freed however the drain
// ends.
struct DrainedChunks {
  PoolChunk* oldest = nullptr;
  explicit DrainedChunks(PoolChunk* newest) {
    // Reverses the list in place: chunks linked C to B to A come out as A to B to C, with older
    // now pointing at the next newer chunk.
    while (newest != nullptr) {
      PoolChunk* older = newest->older;
      newest->older = oldest;
      oldest = newest;
      newest = older;
    }
  }
  DrainedChunks(const DrainedChunks&) = delete;
  DrainedChunks& operator=(const DrainedChunks&) = delete;
  ~DrainedChunks() {
    while (oldest != nullptr) {
      PoolChunk* next = oldest->older;
      std::free(oldest);
      oldest = next;
    }
  }
  // Releases the entries in the order they were added.
  void releaseAll() {
    while (oldest != nullptr) {
      PoolChunk* chunk = oldest;
      id* entries = chunk->objects();
      for (std::size_t i = 0; i < chunk->count; ++i) {
        if (!isRepeat(entries[i])) {
          release(entries[i]);
        } else {
          // A count entry always follows its object in the same chunk.
          for (std::uintptr_t n = repeats(entries[i]); n > 0; --n) release(entries[i - 1]);
        }
      }
      // The chunk stays reachable through oldest until its last release has returned, so an
      // exception before this point leaves it for the destructor to free.
      oldest = chunk->older;
      std::free(chunk);
    }
  }
};

// Releases everything in the pool (and what those releases autorelease into it), then takes
// the pool off its thread's stack. Newer pools stay in place and stay current.
void poolDrainAndFree(id self, SEL) {
  PoolData* data = poolData(self);
  if (data != nullptr) {
    // A dealloc run by the drain may autorelease more objects into this pool, which is still on
    // the stack, so chunks are taken until a pass finds none.
    for (;;) {
      PoolChunk* newest;
      {
        // The lock covers just the detaching of the chunks. Holding it during the releases would
        // deadlock when a dealloc on the pool's own thread autoreleased something, since
        // objAutorelease takes the same lock.
        MutexLock lock(data->stack->mutex);
        newest = data->newest;
        data->newest = nullptr;
      }
      if (newest == nullptr) break;
      DrainedChunks(newest).releaseAll();
    }
    {
      MutexLock lock(data->stack->mutex);
      auto& pools = data->stack->pools;
      for (auto it = pools.end(); it != pools.begin();) {
        --it;
        if (*it == self) {
          pools.erase(it);
          break;
        }
      }
    }
    delete data;
    poolData(self) = nullptr;
  }
  freeInstance(self);
}

void poolDealloc(id self, SEL cmd) { poolDrainAndFree(self, cmd); }

// ---- NSObject
// ------------------------------------------------------------------------------------

id objAlloc(id self, SEL) { return allocInstance(reinterpret_cast<Class>(self)); }
// Both steps are sends, so a subclass's own alloc or init is used. The caller owns the result,
// whose count starts at 1.
id objNew(id self, SEL) {
  id object = send<id>(self, sel("alloc"));
  return send<id>(object, sel("init"));
}
id objInit(id self, SEL) { return self; }
id objRetain(id self, SEL) {
  self->refs.fetch_add(1, std::memory_order_relaxed);
  return self;
}
void objRelease(id self, SEL) {
  if (self->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    static const SEL dealloc = sel("dealloc");
    send<void>(self, dealloc);
  }
}
// Hands one existing hold to the calling thread's newest pool without changing the count; the
// pool's later release gives that hold up. A stack whose pools have all been drained is treated
// like no stack.
id objAutorelease(id self, SEL) {
  std::shared_ptr<PoolStack>& stack = threadPools();
  if (stack) {
    MutexLock lock(stack->mutex);
    if (!stack->pools.empty()) {
      PoolData* data = poolData(stack->pools.back());
      data->stack->mutex.assertHeld();  // a pool on a stack is that stack's
      poolAdd(data, self);
      return self;
    }
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "*** Object %p of class %s autoreleased with no pool in place - just leaking",
                static_cast<void*>(self), self->isa->name.c_str());
  platform::consoleWriteLine(platform::ConsoleKind::kLog, line);
  ZQV_LSAN_IGNORE(self);
  return self;
}
void objDealloc(id self, SEL) { freeInstance(self); }
std::uintptr_t objRetainCount(id self, SEL) { return self->refs.load(std::memory_order_acquire); }
Class objClass(id self, SEL) { return self->isa; }
BOOL objRespondsToSelector(id self, SEL, SEL query) {
  return methodFor(self->isa, query) != nullptr ? YES : NO;
}
BOOL objIsKindOfClass(id self, SEL, Class cls) { return isKindOf(self, cls) ? YES : NO; }
// Identity is the default for isEqual: and hash alike; a subclass that overrides one needs a
// matching other, so that equal objects hash equally.
BOOL objIsEqual(id self, SEL, id other) { return self == other ? YES : NO; }
std::uintptr_t objHash(id self, SEL) { return reinterpret_cast<std::uintptr_t>(self); }
id objDescription(id self, SEL) {
  char text[256];
  std::snprintf(text, sizeof text, "<%s: %p>", self->isa->name.c_str(), static_cast<void*>(self));
  return stringWithUTF8(text);
}

// Class objects live for the process: their counts never change.
id clsRetain(id self, SEL) { return self; }
void clsRelease(id, SEL) {}
id clsAutorelease(id self, SEL) { return self; }
std::uintptr_t clsRetainCount(id, SEL) { return UINTPTR_MAX; }
Class clsClass(id self, SEL) { return reinterpret_cast<Class>(self); }
Class clsSuperclass(id self, SEL) { return reinterpret_cast<Class>(self)->super; }
id clsDescription(id self, SEL) { return stringWithUTF8(reinterpret_cast<Class>(self)->name); }
BOOL clsInstancesRespond(id self, SEL, SEL query) {
  return methodFor(reinterpret_cast<Class>(self), query) != nullptr ? YES : NO;
}

// ---- NSException
// ---------------------------------------------------------------------------------

struct ExceptionData {
  id name;
  id reason;
  id userInfo;
};
std::size_t gExceptionOffset = 0;
ExceptionData* exceptionData(id self) { return storage<ExceptionData>(self, gExceptionOffset); }

id excInit(id self, SEL, id name, id reason, id userInfo) {
  ExceptionData* d = exceptionData(self);
  d->name = retain(name);
  d->reason = retain(reason);
  d->userInfo = retain(userInfo);
  return self;
}
id excMake(id self, SEL, id name, id reason, id userInfo) {
  id object = send<id>(self, sel("alloc"));
  object =
      send<id, id, id, id>(object, sel("initWithName:reason:userInfo:"), name, reason, userInfo);
  return autorelease(object);
}
id excName(id self, SEL) { return exceptionData(self)->name; }
id excReason(id self, SEL) { return exceptionData(self)->reason; }
id excUserInfo(id self, SEL) { return exceptionData(self)->userInfo; }
id excDescription(id self, SEL) {
  id reason = exceptionData(self)->reason;
  return reason != nullptr ? reason : stringWithUTF8("");
}
[[noreturn]] void excRaise(id self, SEL) { raise(self); }
void excDealloc(id self, SEL) {
  ExceptionData* d = exceptionData(self);
  release(d->name);
  release(d->reason);
  release(d->userInfo);
  // Comes last because the superclass's dealloc frees the instance. The class named is the one
  // that defines this method, not the object's own, so a subclass instance still moves up the
  // chain.
  sendSuper<void>(gNSException, self, sel("dealloc"));
}

std::atomic<NSUncaughtExceptionHandler*> gUncaughtHandler{nullptr};

}  // namespace

// NSObject comes first because the other two inherit from it. A root metaclass inherits from its
// root class, so class objects also answer NSObject's instance methods such as hash; the class
// versions of retain, release and autorelease stop the counting ones from being inherited by
// classes.
void defineRootClasses() {
  Class object = defineClass(nullptr, "NSObject");
  gNSObject = object;
  classMethod(object, "alloc", &objAlloc, "@@:");
  classMethod(object, "new", &objNew, "@@:");
  classMethod(object, "retain", &clsRetain, "@@:");
  classMethod(object, "release", &clsRelease, "v@:");
  classMethod(object, "autorelease", &clsAutorelease, "@@:");
  classMethod(object, "retainCount", &clsRetainCount, "I@:");
  classMethod(object, "class", &clsClass, "#@:");
  classMethod(object, "superclass", &clsSuperclass, "#@:");
  classMethod(object, "description", &clsDescription, "@@:");
  classMethod(object, "instancesRespondToSelector:", &clsInstancesRespond, "c@::");
  method(object, "init", &objInit, "@@:");
  method(object, "retain", &objRetain, "@@:");
  method(object, "release", &objRelease, "v@:");
  method(object, "autorelease", &objAutorelease, "@@:");
  method(object, "dealloc", &objDealloc, "v@:");
  method(object, "retainCount", &objRetainCount, "I@:");
  method(object, "class", &objClass, "#@:");
  method(object, "respondsToSelector:", &objRespondsToSelector, "c@::");
  method(object, "isKindOfClass:", &objIsKindOfClass, "c@:#");
  method(object, "isEqual:", &objIsEqual, "c@:@");
  method(object, "hash", &objHash, "I@:");
  method(object, "description", &objDescription, "@@:");

  Class pool = defineClass(object, "NSAutoreleasePool", sizeof(PoolData*));
  gNSAutoreleasePool = pool;
  gPoolOffset = extraOffset(pool);
  method(pool, "init", &poolInit, "@@:");
  // Release does not count here: the first release or drain empties and frees the pool, however
  // often it was retained.
  method(pool, "release", &poolDrainAndFree, "v@:");
  method(pool, "drain", &poolDrainAndFree, "v@:");
  method(pool, "dealloc", &poolDealloc, "v@:");

  Class exception = defineClass(object, "NSException", sizeof(ExceptionData));
  gNSException = exception;
  gExceptionOffset = extraOffset(exception);
  classMethod(exception, "exceptionWithName:reason:userInfo:", &excMake, "@@:@@@");
  method(exception, "initWithName:reason:userInfo:", &excInit, "@@:@@@");
  method(exception, "name", &excName, "@@:");
  method(exception, "reason", &excReason, "@@:");
  method(exception, "userInfo", &excUserInfo, "@@:");
  method(exception, "description", &excDescription, "@@:");
  method(exception, "raise", &excRaise, "v@:");
  method(exception, "dealloc", &excDealloc, "v@:");
}

}  // namespace internal

// ---- Exceptions
// ----------------------------------------------------------------------------------

Thrown::Thrown(id thrownObject) : object(thrownObject) { internal::holdDirect(object); }
// C++ may copy an exception while throwing or catching it, so each copy takes a hold of its own
// and the object lives as long as the last copy.
Thrown::Thrown(const Thrown& other) : object(other.object) { internal::holdDirect(object); }
Thrown::~Thrown() { internal::dropDirect(object); }

void raise(id object) { throw Thrown(object); }

void raiseException(const char* name, const char* reason, id userInfo) {
  // gNSException is null until the setups have run, and a raise may be the first use of the
  // runtime.
  internal::ensureClassSetup();
  id nameString = name != nullptr ? makeString(name) : nil;
  id reasonString = reason != nullptr ? makeString(reason) : nil;
  id exception = send<id>(asObject(internal::gNSException), sel("alloc"));
  exception = send<id, id, id, id>(exception, sel("initWithName:reason:userInfo:"), nameString,
                                   reasonString, userInfo);
  release(nameString);
  release(reasonString);
  // Holds the exception before the creation hold goes: the count is 1 after init, 2 here and 1
  // after the release below. Releasing first would free the object about to be thrown.
  Thrown thrown(exception);
  release(exception);
  throw thrown;
}

NSUncaughtExceptionHandler* uncaughtExceptionHandler() {
  return internal::gUncaughtHandler.load(std::memory_order_acquire);
}

}  // namespace zqv::rt

extern "C" {
// Replaces the earlier handler without calling or keeping it; null leaves none. The release store
// pairs with the acquire loads in both getters.
void NSSetUncaughtExceptionHandler(zqv::rt::NSUncaughtExceptionHandler* handler) {
  zqv::rt::internal::gUncaughtHandler.store(handler, std::memory_order_release);
}
zqv::rt::NSUncaughtExceptionHandler* NSGetUncaughtExceptionHandler(void) {
  return zqv::rt::internal::gUncaughtHandler.load(std::memory_order_acquire);
}
}
