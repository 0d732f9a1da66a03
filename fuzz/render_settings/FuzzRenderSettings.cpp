// Render settings and captions from arbitrary bytes. The input's first zero byte, if any,
// separates a file URL's query (also read as a data format) from a path, whose bytes are also
// the text of the captions; the query's bytes, four at a time, are the captions' words.
// Settings that are accepted come back the same through their query, twice; a data format the
// same through its text; captions are whole cues whatever the words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zqv/audio_files.h"
#include "zqv/captions.h"

using namespace zqv::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* split = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t first = split != nullptr ? static_cast<std::size_t>(split - data) : size;
  const std::size_t restAt = split != nullptr ? first + 1 : size;
  const std::string query(reinterpret_cast<const char*>(data), first);
  const std::string path(reinterpret_cast<const char*>(data) + restAt, size - restAt);

  // A refusal is always an invalid argument, and says why.
  auto refused = [](const zqv::Status& status) {
    return status.code() == zqv::StatusCode::kInvalidArgument && !status.message().empty();
  };
  const zqv::StatusOr<RenderSettings> settings = parseRenderSettingsQuery(query);
  if (settings.ok()) {
    const std::string written = renderSettingsQuery(*settings);
    const zqv::StatusOr<RenderSettings> again = parseRenderSettingsQuery(written);
    if (!again.ok()) std::abort();
    if (renderSettingsQuery(*again) != written) std::abort();
    const zqv::StatusOr<FileFormat> format = chooseRenderFormat(path, *settings);
    if (format.ok()) {
      if (fileFormatInfo(*format).format != *format) std::abort();
    } else if (!refused(format.status())) {
      std::abort();
    }
  } else if (!refused(settings.status())) {
    std::abort();
  }

  const zqv::StatusOr<DataFormat> dataFormat = parseDataFormat(query);
  if (dataFormat.ok()) {
    const std::string text = dataFormatText(*dataFormat);
    const zqv::StatusOr<DataFormat> again = parseDataFormat(text);
    if (!again.ok() || dataFormatText(*again) != text) std::abort();
  } else if (!refused(dataFormat.status())) {
    std::abort();
  }
  fileFormatForExtension(path);
  fileFormatNamed(query);

  std::u16string text;
  for (std::size_t i = 0; i + 1 < path.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(path[i]) |
                                         static_cast<unsigned char>(path[i + 1]) << 8));
  }
  std::vector<CaptionWord> words;
  double seconds = 0;
  int sentence = 0;
  for (std::size_t i = 0; i + 3 < query.size(); i += 4) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(query[i + k]); };
    seconds += byte(2) / 16.0;
    sentence += byte(3) & 1;
    words.push_back({static_cast<std::uint32_t>(byte(0)), static_cast<std::uint32_t>(byte(1) & 15),
                     seconds, sentence});
  }
  for (CaptionFormat format : {CaptionFormat::kWebVtt, CaptionFormat::kSubRip}) {
    const std::string captions = captionsText(format, text, words, seconds + 1);
    if (format == CaptionFormat::kWebVtt && captions.rfind("WEBVTT\n\n", 0) != 0) std::abort();
    if (!words.empty() && captions.find(" --> ") == std::string::npos) std::abort();
  }
  return 0;
}
