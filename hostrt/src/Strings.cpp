// The runtime's live host strings and the string entries plug-ins look up: building, encodings,
// holds, and message boxes, which take over the string they show.
#include <cstdio>
#include <string>

#include "RuntimeState.h"

namespace zqv::host {

using detail::gState;

// An empty string has no record of its own: length 0 gives null, as a failed allocation does, so
// callers must take null as a valid string. A string that is built enters the live set, which
// liveString consults.
HostString Runtime::State::makeString(const char* bytes, std::size_t length,
                                      std::uint32_t encoding) {
  if (length == 0) return nullptr;
  auto* box = detail::allocateString(bytes, length, encoding);
  if (box == nullptr) return nullptr;
  auto string = &box->record;
  stringsBuilt.fetch_add(1);
  zqv::MutexLock lock(mutex);
  strings.insert(string);
  return string;
}

// Only the pointer's value is looked up, so a stale pointer can be tested without reading its
// memory. Null is not in the set and would be recorded as a fault, so callers sort it out first.
detail::StringBox* Runtime::State::liveString(HostString string, const char* entry) {
  {
    zqv::MutexLock lock(mutex);
    if (strings.count(string) != 0) return reinterpret_cast<detail::StringBox*>(string);
  }
  char text[160];
  std::snprintf(text, sizeof text, "%s: %p is not a live host string", entry,
                static_cast<void*>(string));
  fault(text);
  return nullptr;
}

void Runtime::State::releaseString(HostString string) {
  auto* box = reinterpret_cast<detail::StringBox*>(string);
  // fetch_sub returns the count before the subtraction: with two holds it gives 2 and the string
  // stays, with one it gives 1 and the string goes.
  if (box->holds.fetch_sub(1) != 1) return;
  {
    // The address must leave the live set before the memory is freed. Otherwise a new string could
    // be given the same address and this erase would remove its entry.
    zqv::MutexLock lock(mutex);
    strings.erase(string);
  }
  detail::freeString(box);
}

// The result holds its own copy of the bytes, so it stays usable after the string is released. A
// pointer that is not live reads as the null string, with a fault recorded.
HostText Runtime::State::readString(HostString string, const char* entry) {
  if (string == nullptr) return HostText::nullString();
  auto* box = liveString(string, entry);
  if (box == nullptr) return HostText::nullString();
  return HostText{std::string(detail::bytesOf(string)), box->encoding, false};
}

namespace detail {

HostString entryREALBuildString(const char* bytes, std::int32_t length) {
  if (length < 0 || (bytes == nullptr && length > 0)) {
    gState->fault("REALBuildString: no bytes or a negative length");
    return nullptr;
  }
  return gState->makeString(bytes, static_cast<std::size_t>(length), kEncodingNone);
}

// Only the label changes; the bytes are not converted.
void entryREALSetStringEncoding(HostString string, std::uint32_t encoding) {
  if (string == nullptr) return;
  if (auto* box = gState->liveString(string, "REALSetStringEncoding")) box->encoding = encoding;
}

std::uint32_t entryREALGetStringEncoding(HostString string) {
  if (string == nullptr) return kEncodingNone;
  auto* box = gState->liveString(string, "REALGetStringEncoding");
  return box != nullptr ? box->encoding : kEncodingNone;
}

void entryREALUnlockString(HostString string) {
  // Counted before the checks, so calls with null or a stale pointer are included.
  gState->unlockStringCalls.fetch_add(1);
  if (string == nullptr) return;
  if (gState->liveString(string, "REALUnlockString")) gState->releaseString(string);
}

void entryRuntimeMsgBox(HostString text) {
  std::string shown;
  try {
    HostText raw = gState->readString(text, "RuntimeMsgBox");
    shown = raw.null ? std::string() : decodeText(raw.bytes, raw.encoding);
  } catch (const std::exception& error) {
    shown = std::string("<unreadable: ") + error.what() + ">";
  }
  std::fprintf(stderr, "RuntimeMsgBox: %s\n", shown.c_str());
  {
    zqv::MutexLock lock(gState->mutex);
    gState->messageBoxes.push_back(shown);
  }
  // The caller's hold ends here, after the text has been copied and shown. A decoding error caught
  // above still reaches this release.
  if (text != nullptr && gState->liveString(text, "RuntimeMsgBox")) gState->releaseString(text);
}

}  // namespace detail

// No lookup is made here, so a string other than null must still be live.
std::string textOf(HostString string) {
  if (string == nullptr) return {};
  const auto* box = reinterpret_cast<const detail::StringBox*>(string);
  return detail::decodeText(detail::bytesOf(string), box->encoding);
}

}  // namespace zqv::host
