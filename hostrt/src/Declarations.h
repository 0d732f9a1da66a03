// Parsing of the declaration texts in class records: methods, events, constants, properties.
#pragma once

#include <string>
#include <string_view>

#include "zqv/host/Runtime.h"

namespace zqv::host::detail {

// Each parser fills its row from `text` and answers an empty string, or answers why the text
// cannot be read. `info.declaration` is left to the caller.
std::string parseMethod(std::string_view text, MethodInfo& info);
std::string parseEvent(std::string_view text, EventInfo& info);
std::string parseConstant(std::string_view text, ConstantInfo& info);
std::string parseProperty(std::string_view text, PropertyInfo& info);

// Letter case is ignored in names of classes, methods, events, properties and types.
bool sameName(std::string_view a, std::string_view b);
std::string lowerCase(std::string_view text);

// "integer", "boolean", ... or the class name.
std::string typeName(const TypeInfo& type);

}  // namespace zqv::host::detail
