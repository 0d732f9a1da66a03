// An ICU converter that stops at the first byte sequence or character it cannot convert, instead
// of putting a substitute in its place. Shared by the platform's string encodings and the host
// runtime's host strings, which both must refuse what they cannot convert exactly. Including it
// needs ICU's headers.
#pragma once

#include <unicode/ucnv.h>

#include <memory>

namespace zqv::icu {

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// The converter of the ICU name, or null when ICU has none.
inline Converter openStrictConverter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

}  // namespace zqv::icu
