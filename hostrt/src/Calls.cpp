// Calls through libffi: a call interface prepared once per handler signature, choosing the
// overload by argument kinds, passing each value in its own width, and reading the result.
#include <algorithm>
#include <memory>
#include <new>

#include "RuntimeState.h"

namespace zqv::host {

using detail::FolderRecord;
using detail::FrameScope;
using detail::headerOf;
using detail::quote;
using detail::sameName;

namespace detail {

// The types must agree with the Slot members invoke fills: an Integer is a signed 32-bit value, a
// Boolean a whole 32-bit word, and the three handle kinds are pointers.
ffi_type* ffiTypeOf(TypeInfo::Kind kind) {
  switch (kind) {
    case TypeInfo::Kind::Nothing:
      return &ffi_type_void;
    case TypeInfo::Kind::Integer:
      return &ffi_type_sint32;
    case TypeInfo::Kind::Boolean:
      return &ffi_type_uint32;
    case TypeInfo::Kind::Double:
      return &ffi_type_double;
    case TypeInfo::Kind::String:
    case TypeInfo::Kind::FolderItem:
    case TypeInfo::Kind::Object:
      return &ffi_type_pointer;
  }
  return &ffi_type_void;
}

namespace {

// Appends to shape.types, so a shape may be prepared only once. For an instance method taking an
// Integer and a String, types becomes pointer, sint32, pointer. Failure is only noted in
// shape.prepared, and invoke throws when such a row is called.
void prepareShape(CallShape& shape, bool withSelf, const std::vector<TypeInfo::Kind>& parameters,
                  TypeInfo::Kind result) {
  shape.withSelf = withSelf;
  shape.parameters = parameters;
  shape.result = result;
  if (withSelf) shape.types.push_back(&ffi_type_pointer);
  for (TypeInfo::Kind kind : parameters) shape.types.push_back(ffiTypeOf(kind));
  // libffi keeps the address of the type array inside the cif, so types must be complete by now
  // and must not be reallocated later. A parameter of kind Nothing is ruled out first, because
  // void is no valid argument type.
  shape.prepared =
      std::find(parameters.begin(), parameters.end(), TypeInfo::Kind::Nothing) ==
          parameters.end() &&
      ffi_prep_cif(&shape.cif, FFI_DEFAULT_ABI, static_cast<unsigned>(shape.types.size()),
                   ffiTypeOf(result), shape.types.empty() ? nullptr : shape.types.data()) == FFI_OK;
}

}  // namespace

// Expects an empty index. Entry i of handlers and setters belongs to row i; without a setter,
// setters[i] is left unprepared. Overloads gather under one name in byName, in the order of the
// rows.
void indexRows(RowIndex& index, const std::vector<MethodInfo>& rows, bool withSelf) {
  index.handlers.resize(rows.size());
  index.setters.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MethodInfo& row = rows[i];
    index.byName.add(row.name, i);
    if (row.isConstructor) index.constructors.push_back(i);
    std::vector<TypeInfo::Kind> parameters;
    for (const auto& parameter : row.parameters) parameters.push_back(parameter.type.kind);
    prepareShape(index.handlers[i], withSelf, parameters, row.result.kind);
    // A setter on an Integer property takes the instance and one sint32 and returns nothing.
    if (row.hasSetter) {
      prepareShape(index.setters[i], withSelf, {row.result.kind}, TypeInfo::Kind::Nothing);
    }
  }
}

}  // namespace detail

// The exact flag matters only for Double, where false also admits an Integer. No other kinds are
// converted into each other.
bool Runtime::State::matches(const TypeInfo& type, const Value& value, bool exact) const {
  switch (type.kind) {
    case TypeInfo::Kind::Nothing:
      return false;
    case TypeInfo::Kind::Integer:
      return value.kind() == Value::Kind::Integer;
    case TypeInfo::Kind::Boolean:
      return value.kind() == Value::Kind::Boolean;
    case TypeInfo::Kind::Double:
      return value.kind() == Value::Kind::Double ||
             (!exact && value.kind() == Value::Kind::Integer);
    case TypeInfo::Kind::String:
      return value.kind() == Value::Kind::String;
    case TypeInfo::Kind::FolderItem:
      return value.kind() == Value::Kind::FolderItem;
    case TypeInfo::Kind::Object: {
      if (value.kind() != Value::Kind::Object) return false;
      // A null object fits a parameter of any class.
      if (!value.object()) return true;
      // Only the object's own class name is compared; a base class is not considered.
      return sameName(headerOf(value.object().get())->state->cls->info.name, type.className);
    }
  }
  return false;
}

// Returns a position in rows or throws. Within a pass the first fitting row wins. Given rows
// f(Double) and f(Integer) and the argument 3, the exact pass skips the first and takes the
// second; with f(Double) alone, the second pass takes it. With constructorsOnly the name serves
// only the error message.
std::size_t Runtime::State::choose(const ClassState& cls, const std::vector<MethodInfo>& rows,
                                   const RowIndex& index, std::string_view name,
                                   const std::vector<Value>& args, bool constructorsOnly,
                                   const char* what) const {
  static const std::vector<std::size_t> kNone;
  const std::vector<std::size_t>* named = &index.constructors;
  if (!constructorsOnly) {
    const std::vector<std::size_t>* found = index.byName.find(name);
    named = found != nullptr ? found : &kNone;
  }
  // Exact kinds first; then an integer may stand for a double.
  for (bool exact : {true, false}) {
    for (std::size_t i : *named) {
      const MethodInfo& row = rows[i];
      // The counts must be equal; there are no default arguments.
      if (row.parameters.size() != args.size()) continue;
      bool fits = true;
      for (std::size_t k = 0; k < args.size() && fits; ++k)
        fits = matches(row.parameters[k].type, args[k], exact);
      if (fits) return i;
    }
  }
  std::string message;
  if (named->empty()) {
    message = cls.info.name + " has no " + what + " " + quote(name);
  } else {
    message = "no " + std::string(what) + " " + quote(name) + " of " + cls.info.name + " takes (";
    for (std::size_t i = 0; i < args.size(); ++i)
      message += (i ? ", " : "") + std::string(kindName(args[i].kind()));
    message += "); declared:";
    for (std::size_t i : *named) message += " " + quote(rows[i].declaration);
  }
  throw HostError(message);
}

namespace {

// One argument as libffi passes it, in its own width.
union ArgumentSlot {
  std::int32_t integer;
  std::uint32_t word;
  double number;
  void* pointer;
};

// What a handler answers, as libffi writes it.
union Answer {
  ffi_arg word;
  double number;
  void* pointer;
};

// What a call made for its arguments, released when it ends in any way.
struct Temporaries {
  Runtime::State& state;
  std::vector<HostString> strings;
  std::vector<std::unique_ptr<FolderRecord>> folders;
  ~Temporaries() {
    for (HostString string : strings) state.releaseString(string);
    if (folders.empty()) return;
    zqv::MutexLock lock(state.mutex);
    for (const auto& folder : folders) state.folders.erase(folder.get());
  }
};

// Puts `arg` in `slot` as a parameter of type `kind`; a string or folder item it makes for the
// call is kept in `temporaries`.
void passArgument(TypeInfo::Kind kind, const Value& arg, ArgumentSlot& slot,
                  Temporaries& temporaries) {
  Runtime::State& state = temporaries.state;
  switch (kind) {
    case TypeInfo::Kind::Integer:
      slot.integer = arg.integer();
      break;
    case TypeInfo::Kind::Boolean:
      slot.word = arg.boolean() ? 1 : 0;
      break;
    case TypeInfo::Kind::Double:
      slot.number = arg.kind() == Value::Kind::Integer ? arg.integer() : arg.number();
      break;
    case TypeInfo::Kind::String: {
      const HostText& text = arg.hostText();
      // The empty string, null or not, reaches the handler as the null handle.
      HostString string = nullptr;
      if (!text.bytes.empty()) {
        string = state.makeString(text.bytes.data(), text.bytes.size(), text.encoding);
        if (string == nullptr) throw std::bad_alloc();
        temporaries.strings.push_back(string);
      }
      slot.pointer = string;
      break;
    }
    case TypeInfo::Kind::FolderItem: {
      auto folder = std::make_unique<FolderRecord>();
      folder->path = arg.folderItem().path;
      slot.pointer = folder.get();
      {
        zqv::MutexLock lock(state.mutex);
        state.folders.insert(folder.get());
      }
      temporaries.folders.push_back(std::move(folder));
      break;
    }
    case TypeInfo::Kind::Object:
      slot.pointer = arg.object().get();
      break;
    case TypeInfo::Kind::Nothing:
      throw HostError("a parameter cannot be of type nothing");
  }
}

// The handler's answer as a value of type `kind`. A string, folder item or object that is not
// live is recorded as a fault and read as null.
Value resultOf(Runtime::State& state, TypeInfo::Kind kind, const Answer& answer) {
  switch (kind) {
    case TypeInfo::Kind::Nothing:
      return Value();
    case TypeInfo::Kind::Integer:
      return Value(static_cast<std::int32_t>(static_cast<std::uint32_t>(answer.word)));
    case TypeInfo::Kind::Boolean:
      return Value((answer.word & 0xFFu) != 0);
    case TypeInfo::Kind::Double:
      return Value(answer.number);
    case TypeInfo::Kind::String: {
      // The handler hands its string over: read it, then drop that hold.
      auto string = static_cast<HostString>(answer.pointer);
      Value outcome(state.readString(string, "a string result"));
      if (string != nullptr && state.liveString(string, "a string result")) {
        state.releaseString(string);
      }
      return outcome;
    }
    case TypeInfo::Kind::FolderItem: {
      auto* folder = static_cast<const FolderRecord*>(answer.pointer);
      if (folder != nullptr &&
          state.liveFolder(reinterpret_cast<HostFolderItem>(const_cast<FolderRecord*>(folder)),
                           "a folder item result") != nullptr)
        return Value(FolderItem{folder->path});
      return Value();
    }
    case TypeInfo::Kind::Object: {
      // The handler hands over a hold on the object it answers.
      auto object = static_cast<HostObject>(answer.pointer);
      if (object != nullptr && state.liveObject(object, "an object result") == nullptr) {
        object = nullptr;
      }
      return Value(Object::adopt(object));
    }
  }
  return Value();
}

}  // namespace

Value Runtime::State::invoke(ZqvHandler handler, HostObject self, const CallShape& shape,
                             const std::vector<Value>& args) {
  const std::size_t count = shape.parameters.size() + (shape.withSelf ? 1 : 0);
  // Calls of up to this many arguments keep them on the stack.
  constexpr std::size_t kInline = 12;
  ArgumentSlot inlineSlots[kInline];
  void* inlineValues[kInline];
  std::vector<ArgumentSlot> moreSlots;
  std::vector<void*> moreValues;
  ArgumentSlot* slots = inlineSlots;
  void** values = inlineValues;
  if (count > kInline) {
    moreSlots.resize(count);
    moreValues.resize(count);
    slots = moreSlots.data();
    values = moreValues.data();
  }

  Temporaries temporaries{*this, {}, {}};
  std::size_t n = 0;
  if (shape.withSelf) {
    slots[n].pointer = self;
    ++n;
  }
  for (std::size_t i = 0; i < shape.parameters.size(); ++i, ++n) {
    passArgument(shape.parameters[i], args[i], slots[n], temporaries);
  }
  for (std::size_t i = 0; i < count; ++i) values[i] = &slots[i];
  if (!shape.prepared) throw HostError("libffi cannot prepare the call");

  Answer answer{};
  FrameScope scope;
  ffi_call(const_cast<ffi_cif*>(&shape.cif), reinterpret_cast<void (*)(void)>(handler), &answer,
           count == 0 ? nullptr : values);
  Value outcome = resultOf(*this, shape.result, answer);
  scope.finish();
  return outcome;
}

// ---- Calls of the host program --------------------------------------------------------------

Value Runtime::call(const Object& object, std::string_view name, const std::vector<Value>& args) {
  HostObject self = detail::requireObject(object);
  const auto& cls = *headerOf(self)->state->cls;
  const std::size_t row =
      state_->choose(cls, cls.info.methods, cls.methods, name, args, false, "method");
  Value result = state_->callMethod(cls, row, self, args);
  detail::notifyCalled(self, name, result);
  return result;
}

Value Runtime::callShared(std::string_view className, std::string_view name,
                          const std::vector<Value>& args) {
  // This shared pointer keeps the class and its prepared shapes alive during the call, even if the
  // handler causes the class to be registered again.
  auto cls = state_->requireClass(className);
  const std::size_t row = state_->choose(*cls, cls->info.sharedMethods, cls->sharedMethods, name,
                                         args, false, "class-level method");
  return state_->invoke(cls->info.sharedMethods[row].handler, nullptr,
                        cls->sharedMethods.handlers[row], args);
}

// Takes the first row of that name with no parameters and a result. No setter is needed, so a
// plain method such as "f() as Integer" can be read this way, while an overload with parameters is
// skipped.
Value Runtime::get(const Object& object, std::string_view name) {
  HostObject self = detail::requireObject(object);
  const auto& cls = *headerOf(self)->state->cls;
  for (std::size_t row = 0; row < cls.info.methods.size(); ++row) {
    const MethodInfo& method = cls.info.methods[row];
    if (sameName(method.name, name) && method.parameters.empty() &&
        method.result.kind != TypeInfo::Kind::Nothing)
      return state_->callMethod(cls, row, self, {});
  }
  throw HostError(cls.info.name + " has no property " + quote(name));
}

// The first row of that name with a setter decides. If the value does not fit it, this throws
// without trying later rows.
void Runtime::set(const Object& object, std::string_view name, const Value& value) {
  HostObject self = detail::requireObject(object);
  const auto& cls = *headerOf(self)->state->cls;
  for (std::size_t row = 0; row < cls.info.methods.size(); ++row) {
    const MethodInfo& method = cls.info.methods[row];
    if (!sameName(method.name, name) || !method.hasSetter) continue;
    // Inexact matching, so a Double property accepts the Integer 3. The result kind is never
    // Nothing here, because readMethod refuses such a row with a setter.
    if (!state_->matches(method.result, value, false))
      throw HostError("property " + quote(method.declaration) + " of " + cls.info.name +
                      " cannot be set to " + kindName(value.kind()));
    state_->invoke(method.setter, self, cls.methods.setters[row], {value});
    return;
  }
  throw HostError(cls.info.name + " has no property " + quote(name) + " that can be set");
}

// An unknown class and an unknown constant fail with different messages, as the class is looked up
// first.
std::int64_t Runtime::constant(std::string_view className, std::string_view name) const {
  auto cls = state_->requireClass(className);
  for (const auto& constant : cls->info.constants) {
    if (sameName(constant.name, name)) return constant.value;
  }
  throw HostError(cls->info.name + " has no constant " + quote(name));
}

}  // namespace zqv::host
