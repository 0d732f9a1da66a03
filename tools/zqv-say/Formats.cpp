/*
 * Describes the audio formats to the user, mostly by asking the audio library instead of keeping a
 * list of its own. dataFormatList goes through the library's file formats and, for each, tries
 * sample types and rates through takes, so its lines follow what the library accepts.
 * unwritableAudioFormat works the other way, from a fixed table of extensions, and fileFormatNames
 * joins the library's names into a phrase.
 */
#include "Formats.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "zqv/audio_files.h"

namespace zqvsay {

namespace {

using zqv::audio::DataFormat;
using zqv::audio::FileFormatInfo;

// Whether zqv-say takes `data` for `format` before it speaks.
bool takes(const FileFormatInfo& format, const DataFormat& data) {
  // Fields that a caller leaves at kDefault or 0 are not being asked about, so one property can be
  // tried at a time.
  zqv::audio::RenderSettings settings;
  settings.format = format.format;
  settings.data = data;
  return zqv::audio::chooseRenderFormat("", settings).ok();
}

struct SampleType {
  const char* name;
  DataFormat::Sample sample;
  int bits;
  int sndfileSubtype;  // what libsndfile calls it, to name a format's default
};

// The order here is the order in which the types are printed.
constexpr SampleType kSampleTypes[] = {
    {"I8", DataFormat::Sample::kSigned, 8, SF_FORMAT_PCM_S8},
    {"UI8", DataFormat::Sample::kUnsigned, 8, SF_FORMAT_PCM_U8},
    {"I16", DataFormat::Sample::kSigned, 16, SF_FORMAT_PCM_16},
    {"I24", DataFormat::Sample::kSigned, 24, SF_FORMAT_PCM_24},
    {"I32", DataFormat::Sample::kSigned, 32, SF_FORMAT_PCM_32},
    {"F32", DataFormat::Sample::kFloat, 32, SF_FORMAT_FLOAT},
    {"F64", DataFormat::Sample::kFloat, 64, SF_FORMAT_DOUBLE},
};

// The limits of the search in ratesOf. A format that accepts a limit is reported as ending there,
// even if it would go further.
constexpr int kLowestRate = 1000;
constexpr int kHighestRate = 384000;
constexpr int kCommonRates[] = {8000,  11025, 12000, 16000, 22050, 24000,
                                32000, 44100, 48000, 96000, 192000};

std::string sampleTypesOf(const FileFormatInfo& format) {
  if (!format.takesSampleType) return "@RATE only";
  std::string types;
  for (const SampleType& type : kSampleTypes) {
    if (!takes(format, DataFormat{type.sample, type.bits, DataFormat::Endian::kDefault, 0})) {
      continue;
    }
    types += std::string(types.empty() ? "" : " ") + type.name;
    // sndfileFormat also holds the container type, so the subtype must be masked out before it is
    // compared.
    if ((format.sndfileFormat & SF_FORMAT_SUBMASK) == type.sndfileSubtype) types += "*";
  }
  const DataFormat little{DataFormat::Sample::kSigned, 16, DataFormat::Endian::kLittle, 0};
  const DataFormat big{DataFormat::Sample::kSigned, 16, DataFormat::Endian::kBig, 0};
  // Byte order is tried with 16-bit samples only, and is mentioned only where the user has a
  // choice between the two.
  if (takes(format, little) && takes(format, big)) types += ", LE or BE";
  return types;
}

// The rates the format is written at: a range when it takes any rate in one (rates such as
// 9001 Hz too), else the common rates that it takes.
std::string ratesOf(const FileFormatInfo& format) {
  auto works = [&format](int rate) {
    return takes(format,
                 DataFormat{DataFormat::Sample::kDefault, 0, DataFormat::Endian::kDefault, rate});
  };
  std::vector<int> rates;
  for (int rate : kCommonRates) {
    if (works(rate)) rates.push_back(rate);
  }
  // Must come before the search below, which calls front() and back() on `rates`.
  if (rates.empty()) return "no rate";
  // Two unusual rates, far apart, stand as the sign of a continuous range. A format with a fixed
  // set of rates refuses them and has its common rates listed instead.
  if (works(9001) && works(30011)) {
    // The ends of the range, between the common rates that it takes and those it does not.
    auto edge = [&works](int in, int out) {
      // Halves the gap and works in both directions; `in` is always a rate that works. From 8000
      // towards 999 the first middle is 4500: if it works it becomes `in`, otherwise `out`. It
      // stops when the two are neighbours, which gives the exact end as long as the accepted rates
      // have no gaps.
      while (in - out > 1 || out - in > 1) {
        const int middle = in + (out - in) / 2;
        (works(middle) ? in : out) = middle;
      }
      return in;
    };
    // rates.front() is the lowest common rate that works because kCommonRates is in ascending
    // order; keep it sorted.
    const int lowest = works(kLowestRate) ? kLowestRate : edge(rates.front(), kLowestRate - 1);
    const int highest = works(kHighestRate) ? kHighestRate : edge(rates.back(), kHighestRate + 1);
    return "any rate from " + std::to_string(lowest) + " to " + std::to_string(highest);
  }
  std::string text;
  for (int rate : rates) text += (text.empty() ? "" : " ") + std::to_string(rate);
  return text;
}

}  // namespace

std::string dataFormatList() {
  std::string out =
      "--data-format=[LE|BE]TYPE[@RATE], or @RATE alone: the samples of a render and their "
      "rate\n"
      "TYPE: I8 I16 I24 I32 signed, UI8 unsigned, F32 F64 floating point; LE or BE: little-\n"
      "or big-endian (without it, the format's own). A rate other than the engine's own\n"
      "(22050 Hz, written when none is given) is resampled. * marks the type written when\n"
      "none is given.\n\n";
  std::size_t width = 0;
  for (const auto& format : zqv::audio::fileFormats()) {
    width = std::max(width, std::strlen(format.name));
  }
  for (const auto& format : zqv::audio::fileFormats()) {
    // `width` is the longest name, so the padding is at least two spaces and the subtraction
    // cannot wrap. If the longest name has four letters, "au" is followed by four spaces.
    out += format.name + std::string(width + 2 - std::strlen(format.name), ' ') +
           sampleTypesOf(format) + "; " + ratesOf(format) + "\n";
  }
  return out;
}

std::string unwritableAudioFormat(const std::string& path) {
  static const struct {
    const char* extension;
    const char* format;
  } kUnwritable[] = {
      {"m4a", "MPEG-4 audio"},  {"m4b", "MPEG-4 audio"},        {"mp4", "MPEG-4"},
      {"aac", "AAC"},           {"wma", "Windows Media Audio"}, {"amr", "AMR"},
      {"ac3", "AC-3"},          {"mka", "Matroska audio"},      {"webm", "WebM"},
      {"wv", "WavPack"},        {"ape", "Monkey's Audio"},      {"spx", "Speex"},
      {"mp2", "MPEG layer II"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // Rejects a dot in a directory name ("music.d/take") and one that begins a file name ("dir/.m4a"
  // or ".m4a"), which marks a hidden file and not an extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot <= slash + 1) || dot == 0) {
    return {};
  }
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& entry : kUnwritable) {
    if (extension == entry.extension) return entry.format;
  }
  return {};
}

std::string fileFormatNames() {
  std::string names;
  const auto& formats = zqv::audio::fileFormats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // Only the last name is preceded by " and ": three names give "a, b and c", two give "a and
    // b", and one stands alone.
    if (i > 0) names += i + 1 == formats.size() ? " and " : ", ";
    names += formats[i].name;
  }
  return names;
}

}  // namespace zqvsay
