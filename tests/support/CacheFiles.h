// What tests of the user's cache files share: the checksum line that ends a cache file, so that
// a test can write a file whose content it chose and that the cache takes as whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zqv::test {

// `body` followed by the line "end " and its 64-bit FNV-1a checksum in hexadecimal, as the
// cache files end.
inline std::string sealedCacheFile(const std::string& body) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : body) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char line[32];
  std::snprintf(line, sizeof line, "end %016llx\n", static_cast<unsigned long long>(hash));
  return body + line;
}

}  // namespace zqv::test
