// The host runtime: the host program's side of the plug-in interface, for C++ programs that act
// as a host (applications, command-line tools, tests and benchmarks).
//
// Its API to host programs is C++ exceptions: a call that fails throws HostError, or
// HostException for a host exception that a plug-in raised (see "Errors" below). Inside, the
// runtime works with zqv::Status, as the platform does, and turns a failure into HostError where
// it reaches this API.
//
// It knows no bundle's classes: what programs that use the speech bundle share (the names of its
// classes, making a synthesizer, the debug check for speech under way at exit) is the speech
// client, zqv/speech_client.h.
//
// One Runtime exists per process (Runtime::instance()). It loads plug-in bundles with dlopen,
// calls each bundle's REALPluginMain with its resolver, answers the host entries that the
// plug-ins look up through it, keeps the classes they register, and lets a C++ program create
// host objects, call their methods, read and write their properties, attach event handlers and
// catch the host exceptions that plug-ins raise.
//
// This header is the whole application API; it needs only this folder and the plug-in
// interface header zqv/plugin_abi.h on the include path. What a test changes (the entries the
// resolver hides, the version the host announces) and what it reads (counters, faults, message
// boxes) is in zqv/host/Testing.h. docs/host-programming.md is a guide with complete programs.
//
// Threads: every call of this API, and every handler call it makes, happens on the host's
// thread (the thread that runs the event loop). The host entries that plug-ins call may be
// called from any thread.
//
// How this host answers the entries plug-ins look up:
//   - The empty string is the null string handle, both ways: a string argument with no bytes
//     (Value(""), or Value::nullString()) reaches the handler as null, and "REALBuildString" of
//     no bytes answers null. No string of length 0 is ever made.
//   - "REALBuildString" makes a string of the given bytes with one hold and no encoding
//     (0xFFFF) until "REALSetStringEncoding" gives it one; "REALUnlockString" drops a hold and
//     frees the string at the last one.
//   - "REALSetPropValueString" and "RuntimeMsgBox" take over the string they are given (the
//     caller does not release it). A string result of a handler is handed over the same way.
//   - "PluginNewInstance" answers an object with one hold that the caller owns; an object
//     result of a handler hands its hold over to the host.
//   - "RuntimeRaiseException" accepts objects of classes whose classFlags have
//     kClassFlagException; the host call under way then ends with HostException.
//   - "REALFSRefFromFolderItem" without a name buffer answers the reference of the existing item;
//     with one, the reference of the item's folder and the item's leaf name in UTF-16, so that
//     an item that does not exist yet can be named. "REALFSSpecFromFolderItem" answers the
//     folder and the leaf in Mac Roman, false when the leaf has no Mac Roman form of at most
//     63 bytes.
//   - A handle that is not a live object, string or folder item of this runtime is recorded as a
//     fault (printed to standard error; TestHooks::faults() lists them) and the entry answers
//     0, false or null.
//
// Errors: a misuse of this API or a failure to load or register (no such file, no entry, a
// declaration that cannot be parsed, no such class, method or overload, arguments of the wrong
// kind) throws HostError. A host exception raised by a plug-in ends the host program's call
// with HostException. A C++ exception that comes out of a plug-in's handler passes through
// unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zqv/host/ClassInfo.h"
#include "zqv/plugin_abi.h"

namespace zqv::host {

// Encodings of host strings (32-bit encoding values as the platform's strings use them).
inline constexpr std::uint32_t kEncodingMacRoman = 0;
inline constexpr std::uint32_t kEncodingUTF16 = 0x100;  // UTF-16 units in machine byte order
inline constexpr std::uint32_t kEncodingUTF8 = 0x08000100;
inline constexpr std::uint32_t kEncodingNone = 0xFFFF;  // no encoding; read as Mac Roman

// A misuse of the runtime, or a failure to load or register a bundle.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A hold on a host object. Copying takes another hold (as REALLockObject does), destroying one
// drops it (REALUnlockObject); the object is destroyed at its last release. A default-made
// Object is the nil object.
class Object {
 public:
  Object() noexcept = default;
  // Takes a new hold on `object` (nil stays nil).
  static Object retain(HostObject object);
  // Takes over a hold the caller already has, such as a handler's object result.
  static Object adopt(HostObject object) noexcept;

  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  HostObject get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  bool operator==(const Object& other) const noexcept { return object_ == other.object_; }

  // Drops this handle's hold now; the handle becomes nil.
  void reset() noexcept;
  // The registered name of the object's class. HostError for nil.
  std::string className() const;
  // Holds on the object at this moment (this handle's included). 0 for nil.
  std::int32_t holdCount() const;
  // The object's instance data, at its class's dataOffset. Null for nil.
  void* instanceData() const;
  template <class T>
  T* data() const {
    return static_cast<T*>(instanceData());
  }

 private:
  explicit Object(HostObject object) noexcept : object_(object) {}
  HostObject object_ = nullptr;
};

// A folder item argument or result: the item a path names (it need not exist).
struct FolderItem {
  std::string path;
};

// A host string given by its bytes and encoding, or the null host string. Used to pass text in
// an encoding other than UTF-8 (UTF-16 with kEncodingUTF16, kEncodingNone, any other value),
// and to see exactly what a plug-in handed back.
struct HostText {
  std::string bytes;
  std::uint32_t encoding = kEncodingUTF8;
  bool null = false;

  static HostText nullString() { return HostText{{}, kEncodingUTF8, true}; }
  static HostText utf16(std::u16string_view units);  // machine byte order, kEncodingUTF16
};

// A value passed to or received from a handler or an event.
class Value {
 public:
  enum class Kind { Nothing, Integer, Boolean, Double, String, FolderItem, Object };

  Value() = default;             // nothing
  Value(std::int32_t value);     // integer
  Value(bool value);             // boolean
  Value(double value);           // double
  Value(const char* text);       // string, UTF-8 (null pointer: null string)
  Value(std::string text);       // string, UTF-8
  Value(std::string_view text);  // string, UTF-8
  Value(HostText text);          // string with explicit bytes and encoding
  Value(FolderItem item);        // folder item
  Value(Object object);          // object (nil allowed)
  // Other pointers would silently become booleans; pass Object::retain(pointer) instead.
  template <class T>
  Value(T*) = delete;
  static Value nullString() { return Value(HostText::nullString()); }

  Kind kind() const noexcept { return kind_; }
  bool isNothing() const noexcept { return kind_ == Kind::Nothing; }

  // Each accessor throws HostError when the value is of another kind.
  std::int32_t integer() const;
  bool boolean() const;
  double number() const;
  // The string's text as UTF-8, read per its encoding ("" for the null string). HostError when
  // the bytes cannot be read in their encoding.
  std::string text() const;
  bool isNullString() const;
  const HostText& hostText() const;  // bytes and encoding as passed or received
  const FolderItem& folderItem() const;
  const Object& object() const;

  // A short readable form, for messages and tool output: 12, true, 0.5, "text", null,
  // folder(/tmp/x), NSVoiceZQV@0x..., nothing.
  std::string describe() const;

 private:
  Kind kind_ = Kind::Nothing;
  std::int32_t integer_ = 0;
  bool boolean_ = false;
  double double_ = 0;
  HostText text_;
  FolderItem item_;
  Object object_;
};

const char* kindName(Value::Kind kind);

// The outcome of a host call during which a plug-in raised a host exception
// ("RuntimeRaiseException"). It holds the raised object.
class HostException : public std::exception {
 public:
  explicit HostException(Object exception);
  const Object& object() const noexcept { return object_; }
  std::string className() const { return object_.className(); }
  // A string property of the raised object ("Message", "Name", "Reason"...), or nullopt when
  // it was never set.
  std::optional<std::string> property(std::string_view name) const;
  // "Message" when set, otherwise "<class name> raised".
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Object object_;
  std::string what_;
};

using EventHandler = std::function<void(const std::vector<Value>&)>;

class Runtime {
 public:
  static Runtime& instance();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ---- Bundles and classes --------------------------------------------------------------------
  // Opens the bundle and calls its REALPluginMain with the resolver. Loading a bundle again
  // calls its entry again. HostError naming the file when it cannot be opened, lacks the entry,
  // or a class it registers cannot be read (the message names the class and the row).
  //
  // The speech bundle (a file named ZQVSpeech.so) raises its exceptions as objects of the class
  // that ZQVException.so registers, and without that class a platform exception ends the
  // process. So when it loads ZQVSpeech.so and no exception class is registered yet, the
  // runtime also loads ZQVException.so from the same folder (ExceptionBundle::Skip: never).
  // When that folder has no ZQVException.so, it prints one line on standard error saying that
  // the exception bundle must be loaded.
  enum class ExceptionBundle { LoadBeside, Skip };
  void loadPlugin(const std::string& path,
                  ExceptionBundle exceptionBundle = ExceptionBundle::LoadBeside);
  // Registered classes, in registration order.
  std::vector<ClassInfo> classes() const;
  // The class registered under `name` (letter case ignored), or nullopt.
  std::optional<ClassInfo> findClass(std::string_view name) const;

  // ---- Objects and calls ----------------------------------------------------------------------
  // Creates an object (zero-filled instance data, then the class's constructor handler) and,
  // when the class declares constructor methods, calls the one whose parameter types match
  // `args`. Without constructor methods `args` must be empty.
  Object newObject(std::string_view className, const std::vector<Value>& args = {});
  // Calls the instance method `name` of `object`, choosing the overload by argument kinds.
  Value call(const Object& object, std::string_view name, const std::vector<Value>& args = {});
  // Calls the class-level method `name` of `className`.
  Value callShared(std::string_view className, std::string_view name,
                   const std::vector<Value>& args = {});
  // Reads a property: the getter of a getter/setter row, or a method without parameters that
  // has a result.
  Value get(const Object& object, std::string_view name);
  // Assigns through the setter of a getter/setter row.
  void set(const Object& object, std::string_view name, const Value& value);
  // The value of a constant of a class.
  std::int64_t constant(std::string_view className, std::string_view name) const;
  // A string property (of the class's property table) of an object, or nullopt when unset.
  std::optional<std::string> stringProperty(const Object& object, std::string_view name) const;

  // ---- Events -------------------------------------------------------------------------------
  // Attaches `handler` to the event `eventName` of `object` (replacing an earlier one). From
  // then on "GetEventInstance" answers a C-callable function for it. An exception thrown by the
  // handler is kept and rethrown at the end of the host call or event-loop run under way.
  void on(const Object& object, std::string_view eventName, EventHandler handler);
  // Detaches it: "GetEventInstance" answers null again.
  void off(const Object& object, std::string_view eventName);
  bool hasHandler(const Object& object, std::string_view eventName) const;

  // ---- Event loop ---------------------------------------------------------------------------
  // Runs the calling thread's event loop for `seconds`.
  void runEventLoop(double seconds);
  // Runs it until `done` answers true or `timeoutSeconds` pass; answers the last `done`.
  // A host exception raised meanwhile ends the run and is thrown.
  bool runEventLoopUntil(const std::function<bool()>& done, double timeoutSeconds);

  struct State;  // the runtime's inner state, opaque to host programs

 private:
  void loadExceptionBundleBeside(const std::string& path);
  Runtime();
  ~Runtime();
  std::unique_ptr<State> state_;
};

// Reads a host string record's text per its encoding, as UTF-8 (null: ""). HostError when
// the bytes cannot be read in that encoding.
std::string textOf(HostString string);

// ---- Text positions ---------------------------------------------------------------------------
// Host strings count positions in UTF-16 units (the position and length of a word that an event
// reports, say). A C++ program holds the same text as UTF-8; these map such a position and length
// to the bytes of the UTF-8 text they cover.

struct ByteRange {
  std::size_t offset = 0;  // the first byte
  std::size_t length = 0;  // bytes from there
};

// The bytes of `utf8` that the UTF-16 units [position, position + length) cover. A range that
// begins or ends inside a character of two units (one outside the Basic Multilingual Plane,
// such as an emoji) is widened to the whole character; what lies beyond the end of the text is
// cut off; a negative position or length counts as 0. A byte that is not part of valid UTF-8
// counts as one unit, as the replacement character it reads as.
ByteRange utf8RangeOfUtf16(std::string_view utf8, std::int64_t position, std::int64_t length);
// The same range as text: a view into `utf8`.
std::string_view utf8SliceOfUtf16(std::string_view utf8, std::int64_t position,
                                  std::int64_t length);

// ---- Call observers -----------------------------------------------------------------------------
// A program's own checks watch the calls it makes through an observer (the speech client's debug
// check at exit is one). `called` is told after each Runtime::call that returned, with the
// object, the method's name as the program wrote it and the result, on the host's thread;
// `destroyed` when an object is destroyed, on the thread that dropped its last hold (a plug-in's
// thread, it may be), after the runtime has forgotten it. Neither may throw.
class CallObserver {
 public:
  virtual void called(HostObject object, std::string_view method, const Value& result) = 0;
  virtual void destroyed(HostObject object) = 0;

 protected:
  ~CallObserver() = default;
};

// Adds `observer` for the rest of the process, which it must outlive; it may be called before
// the runtime is made. Up to 8 observers; HostError beyond.
void addCallObserver(CallObserver& observer);

}  // namespace zqv::host
