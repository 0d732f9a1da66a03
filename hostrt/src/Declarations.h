// Parsing of the declaration texts in class records: methods, events, constants, properties.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "zqv/host/ClassInfo.h"

namespace zqv::host::detail {

// Each parser fills its row from `text` and answers an empty string, or answers why the text
// cannot be read. `info.declaration` is left to the caller.
std::string parseMethod(std::string_view text, MethodInfo& info);
std::string parseEvent(std::string_view text, EventInfo& info);
std::string parseConstant(std::string_view text, ConstantInfo& info);
std::string parseProperty(std::string_view text, PropertyInfo& info);

// Letter case is ignored in names of classes, methods, events, properties and types.
// ASCII letters fold without a look at the locale; other bytes fold as std::tolower says.
inline char foldCase(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x80) return static_cast<char>(std::tolower(byte));
  const unsigned upper = static_cast<unsigned>(byte - 'A') < 26u ? 1u : 0u;
  return static_cast<char>(byte | (upper << 5));
}
inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  }
  return true;
}
std::string lowerCase(std::string_view text);

// "integer", "boolean", ... or the class name.
std::string typeName(const TypeInfo& type);

}  // namespace zqv::host::detail
