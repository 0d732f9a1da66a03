// The task's basic information: the resident size read from the kernel less the allocator's
// free bytes, argument checks, and the test controls that stand in for the kernel's figure or
// make the call fail.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "zqv/carbon.h"
#include "zqv/testing/platform_testing.h"

namespace {

namespace pt = zqv::platform::testing;

// The second number in statm is the resident size in pages, so it is multiplied by the page size
// to give bytes.
std::uint64_t statmResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  unsigned long long size = 0, resident = 0;
  EXPECT_EQ(std::fscanf(file, "%llu %llu", &size, &resident), 2);
  std::fclose(file);
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// The kernel's resident size less the free bytes inside the allocator's heap.
std::uint64_t inUseBytes() { return statmResidentBytes() - mallinfo2().fordblks; }

// The resident size is word 2 of the basic information. The status goes to result when the caller
// asks for it.
std::uint32_t residentWord(kern_return_t* result = nullptr) {
  integer_t info[TASK_BASIC_INFO_COUNT] = {};
  mach_msg_type_number_t count = TASK_BASIC_INFO_COUNT;
  kern_return_t r = task_info(mach_task_self(), TASK_BASIC_INFO, info, &count);
  if (result != nullptr) *result = r;
  return static_cast<std::uint32_t>(info[2]);
}

TEST(TaskInfo, TheThirdWordIsTheResidentSizeInUse) {
  const std::uint32_t before = static_cast<std::uint32_t>(inUseBytes());
  integer_t info[12];
  std::memset(info, 0x5A, sizeof info);
  mach_msg_type_number_t count = 12;
  ASSERT_EQ(task_info(mach_task_self(), TASK_BASIC_INFO, info, &count), KERN_SUCCESS);
  const std::uint32_t after = static_cast<std::uint32_t>(inUseBytes());
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(info[0], 0);  // suspend count
  const std::uint32_t resident = static_cast<std::uint32_t>(info[2]);
  EXPECT_GT(resident, 0u);
  EXPECT_GE(resident + (1u << 20), before);
  EXPECT_LE(resident, after + (1u << 20));
  EXPECT_NE(info[1], 0);           // virtual size
  EXPECT_EQ(info[8], 0x5A5A5A5A);  // nothing past the eight words is written

  // Touching 32 MiB shows up in the figure.
  constexpr std::size_t kBlock = 32u << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  std::memset(block.get(), 1, kBlock);
  const std::uint32_t grown = residentWord();
  EXPECT_GE(grown - resident, kBlock - (4u << 20)) << "resident size did not follow the kernel";
  EXPECT_EQ(block[kBlock - 1], 1);
}

// The allocator keeps freed memory resident for its next allocations; the figure falls all the
// same when memory goes back to it, and rises again when that memory is taken anew.
TEST(TaskInfo, MemoryFreedToTheAllocatorFallsOutOfTheFigure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory away from the process's heap";
#endif
  // Blocks far below the size that the allocator maps on its own, so they come from the heap
  // and stay resident when freed; the last one, kept, stops the heap from being trimmed.
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kBlocks = (40u << 20) / kBlock;
  auto fill = [](std::vector<char*>& blocks) {
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
      std::memset(blocks.back(), 1, kBlock);
    }
  };
  std::vector<char*> blocks;
  blocks.reserve(kBlocks);
  fill(blocks);
  char* keep = static_cast<char*>(std::malloc(kBlock));
  std::memset(keep, 1, kBlock);
  const std::uint32_t full = residentWord();
  const std::uint64_t kernelFull = statmResidentBytes();

  for (char* block : blocks) std::free(block);
  blocks.clear();
  const std::uint32_t freed = residentWord();
  // The kernel's figure stays where it was: the freed memory is still resident.
  EXPECT_GE(statmResidentBytes() + (4u << 20), kernelFull);
  EXPECT_GE(full - freed, 30u << 20) << "freed memory still counted as in use";

  fill(blocks);
  const std::uint32_t refilled = residentWord();
  EXPECT_GE(refilled - freed, 30u << 20) << "memory taken again does not count";
  for (char* block : blocks) std::free(block);
  std::free(keep);
}

TEST(TaskInfo, BadArgumentsAreRefused) {
  integer_t info[8] = {};
  // One word too few: the call is refused and the count stays as it was.
  mach_msg_type_number_t count = 7;
  EXPECT_EQ(task_info(mach_task_self(), TASK_BASIC_INFO, info, &count), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(count, 7u);
  count = 8;
  EXPECT_EQ(task_info(mach_task_self(), 3, info, &count), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(task_info(mach_task_self() + 1, TASK_BASIC_INFO, info, &count), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(task_info(mach_task_self(), TASK_BASIC_INFO, nullptr, &count), KERN_INVALID_ARGUMENT);
  EXPECT_EQ(task_info(mach_task_self(), TASK_BASIC_INFO, info, nullptr), KERN_INVALID_ARGUMENT);
}

TEST(TaskInfo, TestControlsSetTheResidentSizeOrMakeTheCallFail) {
  // The word holds the low 32 bits of the size.
  const std::uint64_t sizes[] = {0, 10485760, 10485761, 0xFFFFFFFFull, 0x123456789ull};
  // The last size needs more than 32 bits: 0x123456789 must come back as 0x23456789.
  for (std::uint64_t size : sizes) {
    pt::setResidentSize(size);
    kern_return_t result = -1;
    EXPECT_EQ(residentWord(&result), static_cast<std::uint32_t>(size));
    EXPECT_EQ(result, KERN_SUCCESS);
  }
  // An empty value ends the override, so the figure no longer matches the last size set.
  pt::setResidentSize(std::nullopt);
  EXPECT_NE(residentWord(), static_cast<std::uint32_t>(0x123456789ull));

  pt::setTaskInfoFails(true);
  kern_return_t result = -1;
  residentWord(&result);
  EXPECT_EQ(result, KERN_FAILURE);
  // The failure stays on until it is switched off, so this must happen before other tests call
  // task_info; the call after it confirms the recovery.
  pt::setTaskInfoFails(false);
  residentWord(&result);
  EXPECT_EQ(result, KERN_SUCCESS);
}

}  // namespace
