// What the host runtime reads from a plug-in's class records: each row of the method, event,
// constant and property tables, as registered and as parsed. Host programs see these through
// Runtime::classes() and Runtime::findClass(); the declaration parser fills them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zqv/plugin_abi.h"

namespace zqv::host {

// The declared type of a parameter or result.
struct TypeInfo {
  enum class Kind { Nothing, Integer, Boolean, String, Double, FolderItem, Object };
  Kind kind = Kind::Nothing;
  std::string className;  // for Object: the class name as declared
};

struct ParameterInfo {
  std::string name;
  TypeInfo type;
};

// One row of a method table, as registered and as parsed.
struct MethodInfo {
  std::string declaration;  // the row's text, as registered
  std::string name;
  std::vector<ParameterInfo> parameters;
  TypeInfo result;
  bool hasParameterList = false;  // written with parentheses
  bool hasSetter = false;         // a getter/setter row: handler reads, setter assigns
  bool isConstructor = false;     // an instance method whose name is the class name
  ZqvHandler handler = nullptr;
  ZqvHandler setter = nullptr;
  ZqvWord methodFlags = 0;  // 0 when the row arrived in compact form
};

struct EventInfo {
  std::string declaration;
  std::string name;
  std::vector<ParameterInfo> parameters;
  ZqvWord slot = 0;  // the value written into the record's eventSlot
};

struct ConstantInfo {
  std::string declaration;
  std::string name;
  std::int64_t value = 0;
};

struct PropertyInfo {
  std::string declaration;
  std::string name;
  TypeInfo type;
};

// A registered class, as the runtime read it from the plug-in's record at registration.
struct ClassInfo {
  std::string name;
  std::string bundlePath;                   // the bundle whose entry registered it
  const ClassDefinition* record = nullptr;  // the plug-in's own record
  ZqvWord version = 0;
  std::size_t dataSize = 0;
  std::size_t dataOffset = 0;  // written into the record by the runtime
  ZqvWord classFlags = 0;
  bool compactMethods = false;        // the method table was read as 12-byte rows
  const void* methodTable = nullptr;  // the address the record's methods word held
  std::vector<MethodInfo> methods;
  std::vector<MethodInfo> sharedMethods;
  std::vector<EventInfo> events;
  std::vector<ConstantInfo> constants;
  std::vector<PropertyInfo> properties;
  bool isException() const { return (classFlags & kClassFlagException) != 0; }
};

}  // namespace zqv::host
