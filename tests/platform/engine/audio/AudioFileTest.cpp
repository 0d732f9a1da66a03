#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "engine/audio/AudioFile.h"
#include "tests/support/SoundFiles.h"

namespace zqv::audio {
namespace {

using test::exists;
using test::runCommand;
using test::TempFolder;
using test::tone;

std::string leafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

constexpr int kRate = 22050;

// The writer create() made, or null with `error` set to why it did not.
std::unique_ptr<AudioFileWriter> created(StatusOr<std::unique_ptr<AudioFileWriter>> made,
                                         std::string* error) {
  if (!made.ok()) {
    *error = made.status().message();
    return nullptr;
  }
  return std::move(*made);
}

// Whether finish() succeeded, with `error` set to why it did not.
bool finishWriter(AudioFileWriter& writer, std::string* error) {
  Status status = writer.finish();
  *error = status.message();
  return status.ok();
}

// The duration another program reads from the file: sox, or opusinfo for Opus, which sox does
// not read. Negative when it could not read the file.
double outsideDuration(const std::string& path, FileFormat format) {
  if (format == FileFormat::kOpus) {
    auto result = runCommand("opusinfo '" + path + "'");
    std::smatch match;
    std::regex length(R"(Playback length: *(\d+)m:([0-9.]+)s)");
    if (result.status != 0 || !std::regex_search(result.output, match, length)) return -1;
    return std::stod(match[1]) * 60 + std::stod(match[2]);
  }
  auto result = runCommand("sox --i -D '" + path + "'");
  if (result.status != 0) return -1;
  return std::atof(result.output.c_str());
}

std::vector<std::string> temporaryFiles(const TempFolder& folder) {
  std::vector<std::string> found;
  for (const std::string& name : folder.names()) {
    if (name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      found.push_back(name);
    }
  }
  return found;
}

TEST(AudioFileFormat, ExtensionNamesTheFormat) {
  struct Case {
    const char* path;
    FileFormat format;
  } cases[] = {
      {"/a/b.aiff", FileFormat::kAiff},     {"/a/b.AIF", FileFormat::kAiff},
      {"/a/b.wav", FileFormat::kWav},       {"b.WaV", FileFormat::kWav},
      {"/a/b.flac", FileFormat::kFlac},     {"/a/b.ogg", FileFormat::kOggVorbis},
      {"/a/b.OGA", FileFormat::kOggVorbis}, {"/a/b.opus", FileFormat::kOpus},
      {"/a/b.mp3", FileFormat::kMp3},       {"/a/b.caf", FileFormat::kCaf},
      {"/a/b", FileFormat::kAiff},          {"/a/b.txt", FileFormat::kAiff},
      {"/a/b.wav.bak", FileFormat::kAiff},  {"/a.wav/b", FileFormat::kAiff},
      {"/a/b.", FileFormat::kAiff},
  };
  for (const Case& c : cases) EXPECT_EQ(formatForPath(c.path), c.format) << c.path;
}

TEST(AudioFileFormat, OnlyAKnownExtensionNamesAFormat) {
  for (const char* path : {"a.txt", "noext", "dir.wav/x", "/p/.hidden", "/p/.wav", "a."}) {
    EXPECT_EQ(fileFormatForExtension(path), nullptr) << path;
  }
  ASSERT_NE(fileFormatForExtension("/p/a.SND"), nullptr);
  EXPECT_EQ(fileFormatForExtension("/p/a.SND")->format, FileFormat::kAu);
  EXPECT_EQ(fileFormatNamed("FLAC")->format, FileFormat::kFlac);
  EXPECT_EQ(fileFormatNamed("mp4"), nullptr);
  // Every format is in the table once, under its own name.
  for (const FileFormatInfo& info : fileFormats()) {
    EXPECT_EQ(&fileFormatInfo(info.format), &info);
    EXPECT_EQ(fileFormatNamed(info.name), &info);
    EXPECT_EQ(fileFormatForExtension(std::string("x.") + info.extensions[0]), &info);
  }
}

TEST(AudioFileFormat, DataFormatsAreReadAsWritten) {
  struct Case {
    const char* text;
    DataFormat::Sample sample;
    int bits;
    DataFormat::Endian endian;
    int rate;
  } cases[] = {
      {"LEI16@22050", DataFormat::Sample::kSigned, 16, DataFormat::Endian::kLittle, 22050},
      {"LEF32@48000", DataFormat::Sample::kFloat, 32, DataFormat::Endian::kLittle, 48000},
      {"BEI24", DataFormat::Sample::kSigned, 24, DataFormat::Endian::kBig, 0},
      {"UI8@8000", DataFormat::Sample::kUnsigned, 8, DataFormat::Endian::kDefault, 8000},
      {"f64", DataFormat::Sample::kFloat, 64, DataFormat::Endian::kDefault, 0},
      {"@16000", DataFormat::Sample::kDefault, 0, DataFormat::Endian::kDefault, 16000},
  };
  for (const Case& c : cases) {
    const zqv::StatusOr<DataFormat> parsed = parseDataFormat(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.status().message();
    const DataFormat& data = *parsed;
    EXPECT_EQ(data.sample, c.sample) << c.text;
    EXPECT_EQ(data.bits, c.bits) << c.text;
    EXPECT_EQ(data.endian, c.endian) << c.text;
    EXPECT_EQ(data.rate, c.rate) << c.text;
    const zqv::StatusOr<DataFormat> again = parseDataFormat(dataFormatText(data));
    ASSERT_TRUE(again.ok()) << dataFormatText(data);
    EXPECT_EQ(dataFormatText(*again), dataFormatText(data));
  }
  for (const char* bad :
       {"", "LE", "I12", "UI16", "F16", "I16@", "I16@fast", "I16@100", "X16", "I16x"}) {
    const zqv::StatusOr<DataFormat> data = parseDataFormat(bad);
    EXPECT_FALSE(data.ok()) << bad;
    EXPECT_EQ(data.status().code(), zqv::StatusCode::kInvalidArgument) << bad;
    const std::string& error = data.status().message();
    EXPECT_NE(error.find("'" + std::string(bad) + "'"), std::string::npos) << error;
  }
}

// The settings a file URL's query carries come back as they were written; a setting that is
// unknown or out of range is refused.
TEST(AudioFileFormat, RenderSettingsTravelInAQuery) {
  RenderSettings settings;
  settings.format = FileFormat::kOpus;
  settings.data.rate = 48000;
  settings.channels = 2;
  settings.bitRate = 64000;
  settings.quality = 0.25;
  std::string query = renderSettingsQuery(settings);
  EXPECT_EQ(query, "format=opus&data-format=@48000&channels=2&bit-rate=64000&quality=0.25");
  const zqv::StatusOr<RenderSettings> back = parseRenderSettingsQuery(query);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(renderSettingsQuery(*back), query);
  EXPECT_EQ(renderSettingsQuery(RenderSettings{}), "");
  for (const char* bad : {"colour=red", "format=mp4", "channels=3", "quality=2", "bit-rate=-5",
                          "data-format=I12", "quality"}) {
    const zqv::StatusOr<RenderSettings> refused = parseRenderSettingsQuery(bad);
    EXPECT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.status().code(), zqv::StatusCode::kInvalidArgument) << bad;
  }
}

TEST(AudioFileFormat, ImpossibleCombinationsAreRefusedWithTheReason) {
  auto settings = [](std::optional<FileFormat> format, const char* data = nullptr) {
    RenderSettings s;
    s.format = format;
    if (data != nullptr) {
      const zqv::StatusOr<DataFormat> parsed = parseDataFormat(data);
      EXPECT_TRUE(parsed.ok()) << data;
      if (parsed.ok()) s.data = *parsed;
    }
    return s;
  };
  struct Case {
    const char* path;
    RenderSettings settings;
    const char* says;  // null: accepted
  } cases[] = {
      {"/a/b.wav", settings(std::nullopt, "LEF32@48000"), nullptr},
      {"/a/b", settings(FileFormat::kWav, "UI8@8000"), nullptr},
      {"/a/b.flac", settings(std::nullopt, "I24"), nullptr},
      {"/a/b.raw", settings(std::nullopt, "BEF64@16000"), nullptr},
      {"/a/b.ogg", settings(std::nullopt, "@44100"), nullptr},
      {"/a/b.mp3", settings(FileFormat::kWav), "contradicts the extension"},
      {"/a/b.wav", settings(FileFormat::kFlac), "contradicts the extension"},
      {"/a/b.flac", settings(std::nullopt, "F32"), "FLAC cannot hold"},
      {"/a/b.wav", settings(std::nullopt, "I8"), "WAV cannot hold"},
      {"/a/b.ogg", settings(std::nullopt, "I16"), "no sample type"},
      {"/a/b.opus", settings(std::nullopt, "@22050"), "Opus is written at"},
      // Rates the lossy encoders refuse only once they are opened.
      {"/a/b.mp3", settings(std::nullopt, "@48000"), nullptr},
      {"/a/b.mp3", settings(std::nullopt, "@1000"), "MP3 cannot be written at 1000 Hz"},
      {"/a/b.mp3", settings(std::nullopt, "@96000"), "MP3 cannot be written at 96000 Hz"},
      {"/a/b.ogg", settings(std::nullopt, "@384000"), "cannot be written at 384000 Hz"},
  };
  for (const Case& c : cases) {
    const zqv::StatusOr<FileFormat> format = chooseRenderFormat(c.path, c.settings);
    const std::string& error = format.status().message();
    if (c.says == nullptr) {
      EXPECT_TRUE(format.ok()) << c.path << ": " << error;
    } else {
      EXPECT_FALSE(format.ok()) << c.path;
      EXPECT_EQ(format.status().code(), zqv::StatusCode::kInvalidArgument) << c.path;
      EXPECT_NE(error.find(c.says), std::string::npos) << c.path << ": " << error;
    }
  }
  RenderSettings lossless;
  lossless.quality = 0.5;
  EXPECT_FALSE(chooseRenderFormat("/a/b.wav", lossless).ok());
  RenderSettings rate;
  rate.bitRate = 64000;
  EXPECT_FALSE(chooseRenderFormat("/a/b.ogg", rate).ok());
  const zqv::StatusOr<FileFormat> opus = chooseRenderFormat("/a/b.opus", rate);
  EXPECT_TRUE(opus.ok()) << opus.status().message();
  rate.bitRate = 1000;
  EXPECT_FALSE(chooseRenderFormat("/a/b.opus", rate).ok());
}

TEST(AudioFileFormat, OpusIsWrittenAtARateItTakes) {
  EXPECT_EQ(fileSampleRate(FileFormat::kOpus, 22050), 24000);
  EXPECT_EQ(fileSampleRate(FileFormat::kOpus, 16000), 16000);
  EXPECT_EQ(fileSampleRate(FileFormat::kOpus, 96000), 48000);
  EXPECT_EQ(fileSampleRate(FileFormat::kWav, 22050), 22050);
}

// Every format, written with one second of tone and read back by libsndfile and by another
// program: the right duration, the format and bit depth asked for, and sound in it.
TEST(AudioFileWriter, EveryFormatHoldsTheTone) {
  struct Case {
    const char* name;
    int major;
    int subtype;  // 0: any
    int rate;
    double tolerance;  // seconds; MP3 adds the encoder's delay and pads to whole frames
  } cases[] = {
      {"tone.aiff", SF_FORMAT_AIFF, SF_FORMAT_PCM_16, kRate, 0.001},
      {"tone.wav", SF_FORMAT_WAV, SF_FORMAT_PCM_16, kRate, 0.001},
      {"tone.flac", SF_FORMAT_FLAC, SF_FORMAT_PCM_16, kRate, 0.001},
      {"tone.ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS, kRate, 0.01},
      {"tone.opus", SF_FORMAT_OGG, SF_FORMAT_OPUS, 24000, 0.01},
      {"tone.mp3", SF_FORMAT_MPEG, 0, kRate, 0.1},
      {"tone.caf", SF_FORMAT_CAF, SF_FORMAT_PCM_16, kRate, 0.001},
      {"tone.unknown", SF_FORMAT_AIFF, SF_FORMAT_PCM_16, kRate, 0.001},
  };
  TempFolder folder;
  std::vector<std::int16_t> samples = tone(kRate, kRate);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = folder / c.name;
    FileFormat format = formatForPath(path);
    std::string error;
    auto writer = created(AudioFileWriter::create(path, format, kRate), &error);
    ASSERT_NE(writer, nullptr) << error;
    // Written in uneven pieces, as an engine delivers them.
    std::size_t done = 0;
    for (std::size_t piece : {1000u, 1u, 4096u, 9000u}) {
      ASSERT_TRUE(writer->write(samples.data() + done, piece));
      done += piece;
    }
    ASSERT_TRUE(writer->write(samples.data() + done, samples.size() - done));
    EXPECT_EQ(writer->framesWritten(), samples.size());
    ASSERT_TRUE(finishWriter(*writer, &error)) << error;

    const zqv::test::SoundFile back = zqv::test::readSoundFile(path);
    ASSERT_TRUE(back.opened) << sf_strerror(nullptr);
    EXPECT_EQ(back.format & SF_FORMAT_TYPEMASK, c.major);
    if (c.subtype != 0) {
      EXPECT_EQ(back.format & SF_FORMAT_SUBMASK, c.subtype);
    }
    EXPECT_EQ(back.channels, 1);
    EXPECT_EQ(back.sampleRate, c.rate);
    double seconds = static_cast<double>(back.samples.size()) / c.rate;
    EXPECT_NEAR(seconds, 1.0, c.tolerance);
    // A full-scale quarter-amplitude sine has an RMS of 0.25 / sqrt(2).
    EXPECT_NEAR(test::rms(back.samples), 0.25 / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(outsideDuration(path, format), 1.0, c.tolerance);
  }
  EXPECT_TRUE(temporaryFiles(folder).empty());
}

// A render stopped at once finishes its file with no samples or a few: every format is then
// still a file that libsndfile and another program read, of next to no audio, written to a
// file as through a FIFO for the formats that stream. (FLAC and MP3 of no frames were empty
// files, and an Opus stream had no last page.)
TEST(AudioFileWriter, EveryFormatOfNoOrFewFramesIsReadBack) {
  const std::vector<std::int16_t> samples = tone(300, kRate);
  for (const FileFormatInfo& info : fileFormats()) {
    if (info.format == FileFormat::kRaw) continue;  // nothing says how to read it back
    for (const bool throughFifo : {false, true}) {
      if (throughFifo && !info.canStream) continue;
      for (const std::size_t frames : {0u, 1u, 300u}) {
        SCOPED_TRACE(std::string(info.name) + (throughFifo ? " through a FIFO, " : ", ") +
                     std::to_string(frames) + " frames");
        TempFolder folder;
        TempFolder elsewhere;
        const std::string path = folder / (std::string("few.") + info.extensions[0]);
        std::string lands = path;
        pid_t reader = -1;
        if (throughFifo) {
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
          lands = elsewhere / (std::string("read.") + info.extensions[0]);
          reader = test::spawn({"cat", path}, lands);
        }
        std::string error;
        auto writer = created(AudioFileWriter::create(path, info.format, kRate), &error);
        ASSERT_NE(writer, nullptr) << error;
        ASSERT_TRUE(writer->write(samples.data(), frames));
        ASSERT_TRUE(finishWriter(*writer, &error)) << error;
        EXPECT_EQ(writer->framesWritten(), frames);
        writer.reset();
        if (reader > 0) test::stopProcess(reader, 0);

        const zqv::test::SoundFile back = zqv::test::readSoundFile(lands);
        EXPECT_TRUE(back.opened) << "libsndfile cannot read it: " << sf_strerror(nullptr);
        // MP3 pads to a whole frame of its own, 1,152 samples and the encoder's delay.
        EXPECT_LT(back.seconds(), 0.1);
        if (info.format != FileFormat::kMp3) {
          EXPECT_LE(back.seconds(),
                    static_cast<double>(std::max<std::size_t>(frames, 1)) / kRate + 0.001);
        }
        const double outside = outsideDuration(lands, info.format);
        EXPECT_GE(outside, 0.0) << "another program cannot read it";
        EXPECT_LT(outside, 0.1);
      }
    }
  }
}

TEST(AudioFileWriter, NothingUnderTheAskedNameBeforeFinish) {
  TempFolder folder;
  std::string path = folder / "speech.wav";
  std::string error;
  auto writer = created(AudioFileWriter::create(path, FileFormat::kWav, kRate), &error);
  ASSERT_NE(writer, nullptr) << error;
  std::vector<std::int16_t> samples = tone(kRate / 2, kRate);
  ASSERT_TRUE(writer->write(samples.data(), samples.size()));
  EXPECT_FALSE(exists(path));
  // The file being written is anonymous where the file system allows, or else hidden.
  for (const std::string& name : folder.names()) {
    EXPECT_EQ(name.rfind(".speech.wav.", 0), 0u) << name;
  }

  ASSERT_TRUE(finishWriter(*writer, &error)) << error;
  EXPECT_EQ(folder.names(), std::vector<std::string>{"speech.wav"});
  // Once finished, the file stays whatever becomes of the writer.
  writer->abandon();
  writer.reset();
  EXPECT_EQ(folder.names(), std::vector<std::string>{"speech.wav"});
}

TEST(AudioFileWriter, AbandonedOrDroppedWritersLeaveNothing) {
  TempFolder folder;
  std::vector<std::int16_t> samples = tone(1000, kRate);
  std::string error;
  {
    auto writer =
        created(AudioFileWriter::create(folder / "a.flac", FileFormat::kFlac, kRate), &error);
    ASSERT_NE(writer, nullptr) << error;
    ASSERT_TRUE(writer->write(samples.data(), samples.size()));
    writer->abandon();
    EXPECT_FALSE(writer->write(samples.data(), samples.size()));
    EXPECT_FALSE(finishWriter(*writer, &error));
  }
  {
    auto writer =
        created(AudioFileWriter::create(folder / "b.opus", FileFormat::kOpus, kRate), &error);
    ASSERT_NE(writer, nullptr) << error;
    ASSERT_TRUE(writer->write(samples.data(), samples.size()));
  }
  EXPECT_TRUE(folder.names().empty());
}

TEST(AudioFileWriter, FinishReplacesAnOldFileAndAbandonKeepsIt) {
  TempFolder folder;
  std::string path = folder / "speech.aiff";
  std::ofstream(path) << "old";
  std::vector<std::int16_t> samples = tone(1000, kRate);
  std::string error;
  auto abandoned = created(AudioFileWriter::create(path, FileFormat::kAiff, kRate), &error);
  ASSERT_NE(abandoned, nullptr) << error;
  ASSERT_TRUE(abandoned->write(samples.data(), samples.size()));
  abandoned.reset();
  std::ifstream old(path);
  std::string text((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "old");

  auto writer = created(AudioFileWriter::create(path, FileFormat::kAiff, kRate), &error);
  ASSERT_NE(writer, nullptr) << error;
  ASSERT_TRUE(writer->write(samples.data(), samples.size()));
  ASSERT_TRUE(finishWriter(*writer, &error)) << error;
  EXPECT_EQ(zqv::test::readSoundFile(path).samples.size(), samples.size());
  EXPECT_EQ(folder.names(), std::vector<std::string>{"speech.aiff"});
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Every kind of target, in a few formats: the right bytes arrive where the path finally leads,
// and what stands at the path afterwards is what stood there before (a link stays a link, a
// FIFO a FIFO, a device a device), or the new file.
TEST(AudioFileWriter, WritesWhereThePathLeadsWithoutReplacingIt) {
  enum class Kind { kNew, kPrivateFile, kLink, kDanglingLink, kFifo, kDevice };
  struct Target {
    const char* name;
    Kind kind;
  } targets[] = {
      {"new", Kind::kNew},   {"private file", Kind::kPrivateFile},
      {"link", Kind::kLink}, {"dangling link", Kind::kDanglingLink},
      {"fifo", Kind::kFifo}, {"device", Kind::kDevice},
  };
  std::vector<std::int16_t> samples = tone(kRate / 4, kRate);
  for (const char* extension : {"wav", "flac", "ogg", "aiff"}) {
    for (const Target& t : targets) {
      SCOPED_TRACE(std::string(t.name) + " ." + extension);
      TempFolder folder;
      TempFolder elsewhere;
      std::string path = folder / (std::string("speech.") + extension);
      std::string lands = path;  // where the audio is read back from
      struct stat before {};
      pid_t reader = -1;
      switch (t.kind) {
        case Kind::kNew:
          break;
        case Kind::kPrivateFile:
          writeAll(path, "old");
          ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
          // Root may give the new file the old one's owner, and so it does.
          if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
          }
          break;
        case Kind::kLink:
        case Kind::kDanglingLink:
          lands = elsewhere / "target.audio";
          if (t.kind == Kind::kLink) writeAll(lands, "old");
          ASSERT_EQ(::symlink(lands.c_str(), path.c_str()), 0);
          break;
        case Kind::kFifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
          lands = elsewhere / "from-fifo";
          reader = test::spawn({"cat", path}, lands);
          break;
        case Kind::kDevice:
          // A null device of our own, where root may make one.
          if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) continue;
          break;
      }
      ::lstat(path.c_str(), &before);
      std::string error;
      FileFormat format = formatForPath(path);
      auto writer = created(AudioFileWriter::create(path, format, kRate), &error);
      bool seeking = format == FileFormat::kAiff;
      if (seeking && t.kind == Kind::kFifo) {
        // AIFF must rewrite its header, which nothing can do on a FIFO: refused, and said why.
        EXPECT_EQ(writer, nullptr);
        EXPECT_NE(error.find("cannot seek"), std::string::npos) << error;
        test::stopProcess(reader, SIGTERM);
        continue;
      }
      ASSERT_NE(writer, nullptr) << error;
      ASSERT_TRUE(writer->write(samples.data(), samples.size()));
      ASSERT_TRUE(finishWriter(*writer, &error)) << error;
      writer.reset();
      if (reader > 0) test::stopProcess(reader, 0);

      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      switch (t.kind) {
        case Kind::kNew:
          EXPECT_TRUE(S_ISREG(after.st_mode));
          break;
        case Kind::kPrivateFile:
          EXPECT_TRUE(S_ISREG(after.st_mode));
          EXPECT_EQ(after.st_mode & 07777, 0600u);
          EXPECT_NE(after.st_ino, before.st_ino);
          EXPECT_EQ(after.st_uid, before.st_uid);
          EXPECT_EQ(after.st_gid, before.st_gid);
          break;
        case Kind::kLink:
        case Kind::kDanglingLink:
        case Kind::kFifo:
        case Kind::kDevice:
          EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
          EXPECT_EQ(after.st_ino, before.st_ino);
          break;
      }
      if (t.kind == Kind::kDevice) {
        EXPECT_EQ(after.st_rdev, before.st_rdev);
      } else {
        // A stream has no length in its header: what matters is what is read to its end.
        const zqv::test::SoundFile read = zqv::test::readSoundFile(lands);
        ASSERT_TRUE(read.opened) << sf_strerror(nullptr);
        EXPECT_EQ(read.frames, static_cast<std::int64_t>(samples.size()));
        EXPECT_EQ(read.sampleRate, kRate);
      }
      std::vector<std::string> expected = {leafOf(path)};
      EXPECT_EQ(folder.names(), expected);
    }
  }
}

// A name of an open descriptor (/dev/fd/N, /proc/self/fd/N, or a link to one, as /dev/stdout
// is) is written through that descriptor: the file it holds is never replaced by another, one
// held for appending gets the audio after what it holds (as a stream, its start never
// rewritten), and one open only for reading is refused.
TEST(AudioFileWriter, ANameOfAnOpenDescriptorIsWrittenThroughIt) {
  TempFolder folder;
  std::vector<std::int16_t> samples = tone(kRate / 4, kRate);
  struct Case {
    const char* how;
    int flags;
    const char* before;  // what the file holds first
    FileFormat format;
    bool works;
  } cases[] = {
      {"/dev/fd", O_WRONLY | O_CREAT | O_TRUNC, "", FileFormat::kAiff, true},
      {"/proc/self/fd", O_WRONLY | O_CREAT | O_TRUNC, "", FileFormat::kWav, true},
      {"link", O_WRONLY | O_CREAT | O_TRUNC, "", FileFormat::kFlac, true},
      {"/dev/fd", O_WRONLY | O_APPEND, "kept\n", FileFormat::kWav, true},
      {"/dev/fd", O_WRONLY | O_APPEND, "kept\n", FileFormat::kAiff, false},
      {"/dev/fd", O_RDONLY, "kept\n", FileFormat::kWav, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + formatName(c.format) + " " +
                 (c.flags & O_APPEND ? "appending" : ""));
    const std::string held = folder / "held";
    ::unlink(held.c_str());
    writeAll(held, c.before);
    const int fd = ::open(held.c_str(), c.flags, 0644);
    ASSERT_GE(fd, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    std::string path =
        (std::string(c.how) == "/dev/fd" ? "/dev/fd/" : "/proc/self/fd/") + std::to_string(fd);
    if (std::string(c.how) == "link") {
      const std::string link = folder / "out";
      ::unlink(link.c_str());
      ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
      path = link;
    }
    EXPECT_TRUE(writtenInPlace(path));
    std::string error;
    auto writer = created(AudioFileWriter::create(path, c.format, kRate), &error);
    if (!c.works) {
      EXPECT_EQ(writer, nullptr);
      EXPECT_FALSE(error.empty());
      ::close(fd);
      EXPECT_EQ(contents(held), c.before);
      continue;
    }
    ASSERT_NE(writer, nullptr) << error;
    ASSERT_TRUE(writer->write(samples.data(), samples.size()));
    ASSERT_TRUE(finishWriter(*writer, &error)) << error;
    writer.reset();
    ::close(fd);
    struct stat after {};
    ASSERT_EQ(::stat(held.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, written through
    const std::string bytes = contents(held);
    ASSERT_EQ(bytes.compare(0, std::strlen(c.before), c.before), 0);
    const std::string audio = folder / "audio";
    writeAll(audio, bytes.substr(std::strlen(c.before)));
    const zqv::test::SoundFile read = zqv::test::readSoundFile(audio);
    ASSERT_TRUE(read.opened) << sf_strerror(nullptr);
    EXPECT_EQ(read.frames, static_cast<std::int64_t>(samples.size()));
  }
}

// Sixteen renders to one name at once, first where nothing has the name and then over a file:
// each time one complete file wins, whole and readable, and no temporary file is left beside
// it.
TEST(AudioFileWriter, RendersToOneNameAtOnceLeaveOneCompleteFile) {
  constexpr int kWriters = 16;
  TempFolder folder;
  const std::string path = folder / "speech.wav";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new name" : "over a file");
    std::vector<std::unique_ptr<AudioFileWriter>> writers;
    for (int i = 0; i < kWriters; ++i) {
      std::string error;
      writers.push_back(created(AudioFileWriter::create(path, FileFormat::kWav, kRate), &error));
      ASSERT_NE(writers.back(), nullptr) << error;
    }
    // Each writer's file is told apart by its length: (i + 1) tenths of a second.
    std::vector<std::thread> threads;
    std::atomic<int> finished{0};
    std::atomic<bool> go{false};
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        const std::vector<std::int16_t> samples = tone((i + 1) * kRate / 10, kRate);
        while (!go) std::this_thread::yield();
        if (writers[i]->write(samples.data(), samples.size()) && writers[i]->finish().ok()) {
          ++finished;
        }
      });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    writers.clear();
    EXPECT_EQ(finished, kWriters);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"speech.wav"});
    const zqv::test::SoundFile read = zqv::test::readSoundFile(path);
    ASSERT_TRUE(read.opened);
    EXPECT_EQ(read.frames % (kRate / 10), 0) << read.frames;
    EXPECT_GE(read.frames, kRate / 10);
    EXPECT_LE(read.frames, kWriters * kRate / 10);
  }
}

// A process killed while it renders leaves nothing in the folder: the file being written has
// no name yet.
TEST(AudioFileWriter, AKilledRenderLeavesNothing) {
  TempFolder folder;
  std::string probe = std::string(ZQV_BUILD_DIR) + "/bin/zqv_audio_probe";
  writeAll(folder / "kept.wav", "old");
  std::string said = folder.path() + ".said";
  pid_t child = test::spawn({probe, "held", folder / "kept.wav"}, said);
  ASSERT_GT(child, 0);
  for (int i = 0; i < 500 && contents(said).find("writing") == std::string::npos; ++i) {
    ::usleep(10000);
  }
  ASSERT_NE(contents(said).find("writing"), std::string::npos) << contents(said);
  test::stopProcess(child, SIGKILL);
  ::unlink(said.c_str());
  EXPECT_EQ(folder.names(), std::vector<std::string>{"kept.wav"});
  EXPECT_EQ(contents(folder / "kept.wav"), "old");
}

TEST(AudioFileWriter, PathsThatCannotBeWrittenAreRefused) {
  TempFolder folder;
  std::ofstream(folder / "plain") << "a file where a folder should be";
  ASSERT_EQ(::mkdir((folder / "sub.wav").c_str(), 0755), 0);
  struct Case {
    std::string path;
    const char* says;
    StatusCode code;
  } cases[] = {
      {folder / "missing/speech.wav", "does not exist", StatusCode::kNotFound},
      {folder / "sub.wav", "is a folder", StatusCode::kInvalidArgument},
      {folder / "sub.wav/", "is a folder", StatusCode::kInvalidArgument},
      {folder.path(), "is a folder", StatusCode::kInvalidArgument},
      {folder / "plain/speech.wav", "is not a folder", StatusCode::kInvalidArgument},
      {folder / (std::string(300, 'n') + ".wav"), "File name too long",
       StatusCode::kInvalidArgument},
      {"", "no file path", StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    StatusOr<std::unique_ptr<AudioFileWriter>> made =
        AudioFileWriter::create(c.path, FileFormat::kWav, kRate);
    EXPECT_EQ(made.status().code(), c.code) << c.path << ": " << made.status().message();
    std::string error;
    EXPECT_EQ(created(std::move(made), &error), nullptr) << c.path;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.path << ": " << error;
  }
  std::vector<std::string> expected = {"plain", "sub.wav"};
  EXPECT_EQ(folder.names(), expected);
}

// A folder that cannot be written: read-only for a normal user; as root, whom permissions do
// not stop, a read-only bind mount of it.
TEST(AudioFileWriter, AnUnwritableFolderIsRefused) {
  TempFolder folder;
  std::string locked = folder / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  bool mounted = false;
  if (::geteuid() == 0) {
    if (::mount(locked.c_str(), locked.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, locked.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::umount(locked.c_str());
      GTEST_SKIP() << "running as root without the right to mount: no way to make a folder "
                      "that root cannot write";
    }
    mounted = true;
  }
  StatusOr<std::unique_ptr<AudioFileWriter>> made =
      AudioFileWriter::create(locked + "/speech.wav", FileFormat::kWav, kRate);
  EXPECT_EQ(made.status().code(), StatusCode::kPermissionDenied) << made.status().message();
  std::string error;
  auto writer = created(std::move(made), &error);
  EXPECT_EQ(writer, nullptr);
  EXPECT_NE(error.find("cannot create a file"), std::string::npos) << error;
  if (mounted) ::umount(locked.c_str());
  EXPECT_FALSE(exists(locked + "/speech.wav"));
}

// A disk that fills up under the render, on a tiny file system of its own: whether libsndfile
// meets the error while writing or only while closing, the render fails and leaves nothing.
TEST(AudioFileWriter, ADiskThatFillsUpLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempFolder folder;
  std::string disk = folder / "disk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  // Noise, so that even the compressed formats outgrow the disk.
  std::vector<std::int16_t> samples = test::noise(kRate);
  for (const char* name : {"full.wav", "full.flac", "full.ogg", "full.mp3", "full.opus"}) {
    SCOPED_TRACE(name);
    std::string path = disk + "/" + name;
    std::string error;
    auto writer = created(AudioFileWriter::create(path, formatForPath(path), kRate), &error);
    ASSERT_NE(writer, nullptr) << error;
    bool wrote = true;
    for (int second = 0; second < 30 && wrote; ++second) {
      wrote = writer->write(samples.data(), samples.size());
    }
    const Status status = writer->finish();
    const bool finished = status.ok();
    error = status.message();
    EXPECT_FALSE(wrote && finished);
    EXPECT_FALSE(finished);
    EXPECT_EQ(status.code(), StatusCode::kResourceExhausted);
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_FALSE(exists(path));
    writer.reset();
    EXPECT_EQ(runCommand("ls -A '" + disk + "'").output, "");
  }
  ::umount(disk.c_str());
}

// The same fault without mounting anything: a file size limit in a child process, where a write
// past it fails with "File too large".
TEST(AudioFileWriter, AFileSizeLimitFailsTheRender) {
  TempFolder folder;
  std::string probe = std::string(ZQV_BUILD_DIR) + "/bin/zqv_audio_probe";
  for (const char* name : {"limited.aiff", "limited.flac", "limited.ogg"}) {
    std::string path = folder / name;
    auto result = runCommand("'" + probe + "' limited '" + path + "' 32768");
    EXPECT_NE(result.output.find("finish=0"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("File too large"), std::string::npos) << result.output;
    EXPECT_FALSE(exists(path));
  }
  EXPECT_TRUE(folder.names().empty());
}

}  // namespace
}  // namespace zqv::audio
