// The calling task's basic information: its memory figures from /proc/self/statm, with the
// resident size counted as the memory the process holds in use, and its processor times.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "internal/Hooks.h"
#include "zqv/carbon.h"

namespace {

// The only task a process can name: itself.
constexpr task_t kSelfTask = 0x103;

std::atomic<zqv::platform::hooks::MemoryFiguresFilter> gFilter{nullptr};

// Virtual and resident size in bytes, or false when the kernel's figures cannot be read.
bool readMemory(std::uint64_t& virtualBytes, std::uint64_t& residentBytes) {
  std::FILE* file = std::fopen("/proc/self/statm", "re");
  if (file == nullptr) return false;
  unsigned long long sizePages = 0;
  unsigned long long residentPages = 0;
  const int fields = std::fscanf(file, "%llu %llu", &sizePages, &residentPages);
  std::fclose(file);
  if (fields != 2) return false;
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return false;
  virtualBytes = sizePages * static_cast<std::uint64_t>(pageSize);
  residentBytes = residentPages * static_cast<std::uint64_t>(pageSize);
  return true;
}

// The resident size less the free bytes that the allocator keeps inside its heap. glibc keeps
// memory that was freed resident and hands it out again first, so the kernel's figure only
// rises: memory given back to the allocator would never count as having moved, and a reader
// that acts when the figure has moved by some amount (the pool recycling) would wait each time
// for the freed memory to be filled again plus that amount, without bound. Less the free bytes,
// the figure falls when memory is freed and rises when it is taken again, as a resident size
// does on a system whose allocator returns freed pages. The free bytes may include pages that
// were never touched, so the figure is kept from going below 0.
std::uint64_t inUse(std::uint64_t residentBytes) {
  const std::uint64_t freeBytes = mallinfo2().fordblks;
  return residentBytes > freeBytes ? residentBytes - freeBytes : 0;
}

// The low 32 bits of a figure, as the word of the information holds them.
integer_t lowWord(std::uint64_t value) {
  return static_cast<integer_t>(static_cast<std::uint32_t>(value));
}

}  // namespace

extern "C" {

task_t mach_task_self(void) { return kSelfTask; }

kern_return_t task_info(task_t target, task_flavor_t flavor, task_info_t info,
                        mach_msg_type_number_t* count) {
  if (target != kSelfTask || flavor != TASK_BASIC_INFO || info == nullptr || count == nullptr ||
      *count < TASK_BASIC_INFO_COUNT) {
    return KERN_INVALID_ARGUMENT;
  }
  std::uint64_t virtualBytes = 0;
  std::uint64_t residentBytes = 0;
  if (!readMemory(virtualBytes, residentBytes)) return KERN_FAILURE;
  residentBytes = inUse(residentBytes);
  if (auto filter = gFilter.load(std::memory_order_acquire); filter != nullptr) {
    if (!filter(&residentBytes)) return KERN_FAILURE;
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  info[0] = 0;  // suspend count
  info[1] = lowWord(virtualBytes);
  info[2] = lowWord(residentBytes);
  info[3] = static_cast<integer_t>(usage.ru_utime.tv_sec);
  info[4] = static_cast<integer_t>(usage.ru_utime.tv_usec);
  info[5] = static_cast<integer_t>(usage.ru_stime.tv_sec);
  info[6] = static_cast<integer_t>(usage.ru_stime.tv_usec);
  info[7] = 0;  // policy: the default time-sharing one
  *count = TASK_BASIC_INFO_COUNT;
  return KERN_SUCCESS;
}
}

namespace zqv::platform::hooks {

void setMemoryFiguresFilter(MemoryFiguresFilter filter) {
  gFilter.store(filter, std::memory_order_release);
}

}  // namespace zqv::platform::hooks
