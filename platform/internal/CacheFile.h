// Cache files of this user's: files in the folder "zqv-speech" of the user's cache folder
// ($XDG_CACHE_HOME, or ~/.cache) that a process keeps so as not to make again what an earlier
// one made. A cache file is read only when it is this user's regular file, readable and
// writable by this user alone, in that folder of this user's alone (mode 0700), opened without
// following a link and checked through its descriptor; it is written to a temporary file that
// is then renamed over it, so that a reader sees a whole file or the one before. Its content
// ends with a line "end " and the checksum of what comes before, so that a file cut short or
// spoilt is seen as such. The folders are made only inside folders of this user's, so that a
// process of another user's with this HOME (root under sudo) leaves nothing of its own there.
#pragma once

#include <string>
#include <string_view>

namespace zqv::platform {

// The body of the cache file `name` (its content without the checksum line), when the file
// can be trusted and its checksum matches; false otherwise.
bool readCacheFile(const char* name, std::string& body);

// Replaces the cache file `name` with `body` and its checksum line; false when it could not be
// written (the cache folder cannot be had, the disk is full).
bool writeCacheFile(const char* name, std::string_view body);

// The checksum line for `body`, as the cache files end.
std::string cacheChecksumLine(std::string_view body);

}  // namespace zqv::platform
