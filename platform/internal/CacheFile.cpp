#include "internal/CacheFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/PrivateFolder.h"

namespace zqv::platform {
namespace {

constexpr const char* kFolder = "zqv-speech";
constexpr off_t kMaxBytes = 4 << 20;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The user's cache folder's "zqv-speech", made when `create` is set; -1 when it cannot be had
// or is not a folder of this user's alone.
Fd cacheFolder(bool create) {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    base = std::string(home) + "/.cache";
  } else {
    return Fd();
  }
  Fd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (baseFd.get() < 0 && errno == ENOENT && create) {
    // Made only inside a folder of this user's: a process of another user's with this HOME
    // (root under sudo) leaves no folder of its own in it.
    const std::string parent = base.substr(0, base.rfind('/'));
    struct stat st {};
    if (::stat(parent.empty() ? "/" : parent.c_str(), &st) == 0 && st.st_uid == ::getuid() &&
        ::mkdir(base.c_str(), 0700) == 0) {
      baseFd.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
  }
  if (baseFd.get() < 0) return Fd();
  struct stat st {};
  const bool ours = ::fstat(baseFd.get(), &st) == 0 && st.st_uid == ::getuid();
  StatusOr<Fd> folder = openPrivateFolder(baseFd.get(), kFolder, create && ours);
  return folder.ok() ? std::move(folder).value() : Fd();
}

// The file's whole content, when it is this user's regular file, readable and writable by this
// user alone, of a size a cache can have.
bool readTrusted(int folder, const char* name, std::string& content) {
  Fd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0 || st.st_size > kMaxBytes) {
    return false;
  }
  content.resize(std::size_t(st.st_size));
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  char more;
  return ::read(fd.get(), &more, 1) == 0;  // it did not grow meanwhile
}

}  // namespace

std::string cacheChecksumLine(std::string_view body) {
  char line[32];
  std::snprintf(line, sizeof line, "end %016llx\n", static_cast<unsigned long long>(fnv1a(body)));
  return line;
}

bool readCacheFile(const char* name, std::string& body) {
  const Fd folder = cacheFolder(false);
  std::string content;
  if (folder.get() < 0 || !readTrusted(folder.get(), name, content)) return false;
  constexpr std::size_t kLine = 4 + 16 + 1;  // "end " and 16 hexadecimal digits
  if (content.size() < kLine) return false;
  const std::string_view candidate(content.data(), content.size() - kLine);
  if (std::string_view(content).substr(candidate.size()) != cacheChecksumLine(candidate)) {
    return false;
  }
  content.resize(candidate.size());
  body = std::move(content);
  return true;
}

bool writeCacheFile(const char* name, std::string_view body) {
  const Fd folder = cacheFolder(true);
  if (folder.get() < 0) return false;
  const std::string line = cacheChecksumLine(body);
  // Processes that start at once may all write: each its own temporary file.
  static std::atomic<unsigned> serial{0};
  const std::string temporary = std::string(".") + name + "-" + std::to_string(::getpid()) + "-" +
                                std::to_string(serial.fetch_add(1));
  Fd fd(::openat(folder.get(), temporary.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  bool written = ::fchmod(fd.get(), 0600) == 0;  // whatever the umask
  for (const std::string_view part : {body, std::string_view(line)}) {
    for (std::size_t at = 0; written && at < part.size();) {
      const ssize_t n = ::write(fd.get(), part.data() + at, part.size() - at);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) at += std::size_t(n);
    }
  }
  written = ::close(fd.release()) == 0 && written;
  if (!written || ::renameat(folder.get(), temporary.c_str(), folder.get(), name) != 0) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace zqv::platform
