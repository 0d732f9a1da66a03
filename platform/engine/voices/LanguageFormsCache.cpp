#include "engine/voices/LanguageFormsCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uversion.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/PrivateFolder.h"

namespace zqv::engine {
namespace {

using platform::Fd;

constexpr const char* kFolder = "zqv-speech";
constexpr const char* kFile = "voice-languages";
constexpr std::string_view kMagic = "zqv voice language forms 1\n";
constexpr off_t kMaxBytes = 1 << 20;
constexpr std::size_t kMaxEntries = 4096;

std::string icuVersion() {
  UVersionInfo version;
  u_getVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH] = {};
  u_versionToString(version, text);
  return text;
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// A field of the file: no tab, line break or other control character.
bool plainField(std::string_view field) {
  for (const char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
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
  if (baseFd.get() < 0 && errno == ENOENT && create && ::mkdir(base.c_str(), 0700) == 0) {
    baseFd.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (baseFd.get() < 0) return Fd();
  std::string problem;
  return platform::openPrivateFolder(baseFd.get(), kFolder, create, problem);
}

// The file's whole content, or nothing when it is not this user's regular file, readable and
// writable by this user alone, of a size a cache can have.
bool readTrusted(int folder, std::string& content) {
  Fd fd(::openat(folder, kFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

// The forms of a whole, well-formed file of this ICU version, or nothing.
bool parse(std::string_view content, LanguageFormsMap& forms) {
  const std::size_t endLine = content.rfind("end ");
  if (endLine == std::string_view::npos || (endLine > 0 && content[endLine - 1] != '\n') ||
      content.size() != endLine + 4 + 16 + 1 || content.back() != '\n') {
    return false;
  }
  std::string_view body = content.substr(0, endLine);
  if (content.substr(endLine + 4, 16) != hex(fnv1a(body))) return false;
  const std::string header = std::string(kMagic) + "icu " + icuVersion() + "\n";
  if (body.substr(0, header.size()) != header) return false;
  body.remove_prefix(header.size());
  while (!body.empty()) {
    const std::size_t newline = body.find('\n');
    if (newline == std::string_view::npos || forms.size() >= kMaxEntries) return false;
    const std::string_view line = body.substr(0, newline);
    body.remove_prefix(newline + 1);
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, tab1);
    const std::string_view tag = line.substr(tab1 + 1, tab2 - tab1 - 1);
    const std::string_view locale = line.substr(tab2 + 1);
    if (name.empty() || !plainField(name) || !plainField(tag) || !plainField(locale)) return false;
    if (!forms.emplace(name, LanguageForms{std::string(tag), std::string(locale)}).second) {
      return false;  // a name twice
    }
  }
  return true;
}

}  // namespace

LanguageFormsMap readLanguageFormsCache() {
  LanguageFormsMap forms;
  const Fd folder = cacheFolder(false);
  std::string content;
  if (folder.get() < 0 || !readTrusted(folder.get(), content) || !parse(content, forms)) {
    return {};
  }
  return forms;
}

void writeLanguageFormsCache(const LanguageFormsMap& forms) {
  std::string content = std::string(kMagic) + "icu " + icuVersion() + "\n";
  std::size_t entries = 0;
  for (const auto& [name, form] : forms) {
    if (name.empty() || !plainField(name) || !plainField(form.tag) || !plainField(form.locale))
      continue;
    if (++entries > kMaxEntries) break;
    content += name + "\t" + form.tag + "\t" + form.locale + "\n";
  }
  content += "end " + hex(fnv1a(content)) + "\n";
  const Fd folder = cacheFolder(true);
  if (folder.get() < 0) return;
  // Processes that start at once may all write: each its own temporary file.
  static std::atomic<unsigned> serial{0};
  const std::string temporary = std::string(".") + kFile + "-" + std::to_string(::getpid()) + "-" +
                                std::to_string(serial.fetch_add(1));
  Fd fd(::openat(folder.get(), temporary.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  bool written = ::fchmod(fd.get(), 0600) == 0;  // whatever the umask
  for (std::size_t at = 0; written && at < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + at, content.size() - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += std::size_t(n);
  }
  written = ::close(fd.release()) == 0 && written;
  if (!written || ::renameat(folder.get(), temporary.c_str(), folder.get(), kFile) != 0) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
  }
}

}  // namespace zqv::engine
