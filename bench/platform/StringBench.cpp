// UTF-8 to string and string to UTF-8, against ICU's own conversion of the same text.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "zqv/foundation.h"
#include "zqv/objc.h"

namespace {

using namespace zqv::rt;

// range(0): size in bytes; range(1): 0 for ASCII, 1 for mixed scripts.
std::string makeText(std::size_t bytes, bool mixed) {
  const std::string ascii = "The quick brown fox jumps over the lazy dog. ";
  // Characters of one, two, three and four UTF-8 bytes; the four-byte one needs a surrogate pair
  // in UTF-16.
  const std::string scripts =
      "Caf\xc3\xa9 \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xce\xb1\xce\xb2 "
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80 ok. ";
  const std::string& unit = mixed ? scripts : ascii;
  // Whole units first, then single ASCII letters up to the exact size, so a multi-byte character
  // is never cut. For 1024 bytes the 45-byte ASCII unit fits 22 times (990) and 34 letters follow;
  // the 43-byte mixed unit fits 23 times (989) and 35 follow.
  std::string text;
  while (text.size() + unit.size() <= bytes) text += unit;
  while (text.size() < bytes) text.push_back('x');
  return text;
}

void setLabels(benchmark::State& state, std::size_t bytes) {
  // Throughput counts UTF-8 bytes in both directions, even where the input is UTF-16, so that the
  // conversions can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(state.range(1) != 0 ? "mixed" : "ascii");
}

void BM_CFStringCreateWithCString_UTF8(benchmark::State& state) {
  std::string text = makeText(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    id s = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    benchmark::DoNotOptimize(s);
    CFRelease(s);
  }
  setLabels(state, text.size());
}

void BM_ICU_FromUTF8(benchmark::State& state) {
  std::string text = makeText(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    // Allocation of the destination is part of the work, as for a string.
    std::vector<UChar> out(text.size());
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // UTF-8 never gives more UTF-16 units than it has bytes, so the buffer is large enough. ASCII
    // fills it exactly, leaving no place for a terminator, which ICU reports as a warning and not
    // as a failure.
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(length);
  }
  setLabels(state, text.size());
}

void BM_CFStringGetCString_UTF8(benchmark::State& state) {
  std::string text = makeText(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  id s = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
  // A UTF-16 unit takes at most three bytes in UTF-8, so six leave room to spare; the one is for
  // the terminating NUL. 1024 ASCII letters give 6145.
  CFIndex size = CFStringGetLength(s) * 6 + 1;
  for (auto _ : state) {
    std::vector<char> buffer(static_cast<std::size_t>(size));
    benchmark::DoNotOptimize(CFStringGetCString(s, buffer.data(), size, kCFStringEncodingUTF8));
    benchmark::DoNotOptimize(buffer.data());
  }
  CFRelease(s);
  setLabels(state, text.size());
}

void BM_ICU_ToUTF8(benchmark::State& state) {
  std::string text = makeText(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  std::vector<UChar> utf16(text.size());
  int32_t units = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &units, text.data(),
                static_cast<int32_t>(text.size()), &status);
  // Sized as for CFStringGetCString, since allocating and zeroing the buffer is timed in both.
  std::size_t size = static_cast<std::size_t>(units) * 6 + 1;
  for (auto _ : state) {
    std::vector<char> buffer(size);
    int32_t length = 0;
    UErrorCode s = U_ZERO_ERROR;
    u_strToUTF8(buffer.data(), static_cast<int32_t>(size), &length, utf16.data(), units, &s);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::DoNotOptimize(length);
  }
  setLabels(state, text.size());
}

// Four runs for each benchmark: 1 KiB and 1 MiB, each as ASCII and as mixed text.
#define ZQV_TEXT_SIZES ArgsProduct({{1 << 10, 1 << 20}, {0, 1}})
BENCHMARK(BM_CFStringCreateWithCString_UTF8)->ZQV_TEXT_SIZES;
BENCHMARK(BM_ICU_FromUTF8)->ZQV_TEXT_SIZES;
BENCHMARK(BM_CFStringGetCString_UTF8)->ZQV_TEXT_SIZES;
BENCHMARK(BM_ICU_ToUTF8)->ZQV_TEXT_SIZES;

}  // namespace
