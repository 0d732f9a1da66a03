// The task's basic information: the resident size read from the kernel, argument checks, and
// the test controls that stand in for the kernel's figure or make the call fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "zqv/carbon.h"
#include "zqv/testing/platform_testing.h"

namespace {

namespace pt = zqv::platform::testing;

std::uint64_t statmResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  unsigned long long size = 0, resident = 0;
  EXPECT_EQ(std::fscanf(file, "%llu %llu", &size, &resident), 2);
  std::fclose(file);
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::uint32_t residentWord(kern_return_t* result = nullptr) {
  integer_t info[TASK_BASIC_INFO_COUNT] = {};
  mach_msg_type_number_t count = TASK_BASIC_INFO_COUNT;
  kern_return_t r = task_info(mach_task_self(), TASK_BASIC_INFO, info, &count);
  if (result != nullptr) *result = r;
  return static_cast<std::uint32_t>(info[2]);
}

TEST(TaskInfo, TheThirdWordIsTheKernelsResidentSize) {
  const std::uint32_t before = static_cast<std::uint32_t>(statmResidentBytes());
  integer_t info[12];
  std::memset(info, 0x5A, sizeof info);
  mach_msg_type_number_t count = 12;
  ASSERT_EQ(task_info(mach_task_self(), TASK_BASIC_INFO, info, &count), KERN_SUCCESS);
  const std::uint32_t after = static_cast<std::uint32_t>(statmResidentBytes());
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

TEST(TaskInfo, BadArgumentsAreRefused) {
  integer_t info[8] = {};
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
  for (std::uint64_t size : sizes) {
    pt::setResidentSize(size);
    kern_return_t result = -1;
    EXPECT_EQ(residentWord(&result), static_cast<std::uint32_t>(size));
    EXPECT_EQ(result, KERN_SUCCESS);
  }
  pt::setResidentSize(std::nullopt);
  EXPECT_NE(residentWord(), static_cast<std::uint32_t>(0x123456789ull));

  pt::setTaskInfoFails(true);
  kern_return_t result = -1;
  residentWord(&result);
  EXPECT_EQ(result, KERN_FAILURE);
  pt::setTaskInfoFails(false);
  residentWord(&result);
  EXPECT_EQ(result, KERN_SUCCESS);
}

}  // namespace
