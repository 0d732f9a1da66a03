// zqv-say as a user runs it: the real program in a child process, with the real plug-in,
// engine and files. Sound is sent to the null sink wherever it is not the point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/engine/audio/AudioTestSupport.h"
#include "tests/support/SoundFiles.h"
#include "tests/tools/ChildProcess.h"
#include "tests/tools/zqv-say/ZqvSayRun.h"

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace {

namespace fs = std::filesystem;
using zqvtest::ChildOptions;
using zqvtest::ChildResult;
using zqvtest::runChild;

const std::string& kProgram = zqvtest::kZqvSay;
using zqvtest::lines;
using zqvtest::quiet;
using zqvtest::say;

class ZqvSay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zqv-say-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string writeFile(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

  fs::path dir_;
};

// What a shell command prints on standard output and standard error together.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// All the bytes of a file.
std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The duration sox reads from the file's header, in seconds (negative when it cannot).
// Warnings that sox prints on standard error come before it; the duration is its own line.
double soxDuration(const std::string& file) {
  std::istringstream out(shell("sox --i -D '" + file + "'"));
  for (std::string line; std::getline(out, line);) {
    char* end = nullptr;
    const double seconds = std::strtod(line.c_str(), &end);
    if (end != line.c_str() && *end == '\0') return seconds;
  }
  return -1;
}

// The RMS amplitude that `sox FILE -n stat` measures over the whole file.
double soxRms(const std::string& file) {
  const std::string out = shell("sox '" + file + "' -n stat");
  std::smatch match;
  if (!std::regex_search(out, match, std::regex(R"(RMS\s+amplitude:\s+([0-9.eE+-]+))"))) return -1;
  return std::stod(match[1]);
}

// The RMS amplitude of all samples, read through libsndfile (negative when it cannot).
double sndfileRms(const std::string& file) {
  const zqv::test::SoundFile read = zqv::test::readSoundFile(file);
  return read.opened ? read.rms() : -1;
}

double sndfileDuration(const std::string& file) {
  const zqv::test::SoundFile read = zqv::test::readSoundFile(file);
  return read.opened && read.sampleRate > 0 ? read.seconds() : -1;
}

// The value of a string field in one JSON object line, with the escapes the program writes
// turned back into their characters.
std::string jsonField(const std::string& line, const std::string& field) {
  const std::string key = "\"" + field + "\":\"";
  auto at = line.find(key);
  if (at == std::string::npos) return {};
  std::string value;
  for (at += key.size(); at < line.size() && line[at] != '"'; ++at) {
    if (line[at] == '\\' && at + 1 < line.size()) {
      const char c = line[++at];
      value += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      value += line[at];
    }
  }
  return value;
}

long jsonNumber(const std::string& line, const std::string& field) {
  const std::string key = "\"" + field + "\":";
  const auto at = line.find(key);
  return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + key.size(), nullptr, 10);
}

// A number field of one JSON object line; NaN when the line has none.
double jsonDouble(const std::string& line, const std::string& field) {
  const std::string key = "\"" + field + "\":";
  const auto at = line.find(key);
  return at == std::string::npos ? std::nan("")
                                 : std::strtod(line.c_str() + at + key.size(), nullptr);
}

std::vector<std::string> eventsNamed(const std::string& out, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& line : lines(out)) {
    if (line.find("\"event\":\"" + name + "\"") != std::string::npos) found.push_back(line);
  }
  return found;
}

std::vector<std::string> words(const std::string& out) {
  std::vector<std::string> result;
  for (const auto& line : eventsNamed(out, "willSpeakWord"))
    result.push_back(jsonField(line, "word"));
  return result;
}

std::string longText(int sentences) {
  std::string text;
  for (int i = 0; i < sentences; ++i) {
    text += "This is sentence number " + std::to_string(i + 1) +
            " of a long text that is read out loud to test stopping in the middle. ";
  }
  return text;
}

// ---- Usage and input errors ---------------------------------------------------------------------

TEST_F(ZqvSay, BadUsageExitsOneWithAMessageAndWritesNothing) {
  const std::string out = path("out.wav");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"--no-such-option", "hi"}, "unknown option --no-such-option"},
      {{"-x", "hi"}, "unknown option -x"},
      {{"-r", "fast", "-o", out, "hi"}, "rate"},
      {{"-r", "0", "-o", out, "hi"}, "rate"},
      {{"-r", "12abc", "-o", out, "hi"}, "rate"},
      {{"--volume", "1.5", "-o", out, "hi"}, "volume"},
      {{"--volume=nan", "-o", out, "hi"}, "volume"},
      {{"-o", out, "--file-format=mp4", "hi"}, "unknown file format 'mp4'"},
      {{"--file-format=wav", "hi"}, "--file-format needs -o"},
      {{"-o", out, "-v"}, "-v needs a value"},
      {{"--voices=xml"}, "no voice speaks 'xml'"},
      {{"-i", "--events", "hi"}, "choose one"},
      {{"-f", path("a.txt"), "and", "words"}, "not both"},
  };
  for (const auto& c : cases) {
    const ChildResult result = say(c.arguments);
    EXPECT_EQ(result.exitCode, 1) << c.arguments[0] << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(ZqvSay, UnknownVoiceSaysSoAndHowToListVoices) {
  const ChildResult result = say({"-v", "No Such Voice", "-o", path("out.wav"), "hello"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("unknown voice 'No Such Voice'"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("-v '?'"), std::string::npos) << result.err;
  EXPECT_TRUE(entries().empty());
}

TEST_F(ZqvSay, UnreadableOrInvalidInputExitsOneAndWritesNothing) {
  const ChildResult missing = say({"-f", path("missing.txt"), "-o", path("out.wav")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("cannot read " + path("missing.txt")), std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;

  const ChildResult folder = say({"-f", dir_.string(), "-o", path("out.wav")});
  EXPECT_EQ(folder.exitCode, 1) << folder.err;
  EXPECT_NE(folder.err.find("cannot read"), std::string::npos) << folder.err;

  // A byte that is not UTF-8, or a NUL (which would have ended the text there), is refused by
  // its offset in the input, from a file and from standard input, whole or line by line.
  const std::string nul("abc\0def ghi jkl", 15);
  const std::string lineThenNul("First line.\nabc\0def\n", 20);
  struct Case {
    std::string how;
    std::vector<std::string> arguments;
    std::string input;  // on standard input, from a pipe
    std::string message;
  };
  const Case cases[] = {
      {"Latin-1, -f",
       {"-f", writeFile("latin1.txt", "caf\xE9 cr\xE8me"), "-o", path("out.wav")},
       "",
       "the text is not UTF-8: byte 3 begins no character"},
      {"a NUL, -f",
       {"-f", writeFile("nul.txt", nul), "-o", path("out.wav")},
       "",
       "the text is not plain text: byte 3 is a NUL"},
      {"a NUL, standard input rendered",
       {"-o", path("out.wav")},
       nul,
       "the text is not plain text: byte 3 is a NUL"},
      {"a NUL, -f - rendered",
       {"-f", "-", "-o", path("out.wav")},
       nul,
       "the text is not plain text: byte 3 is a NUL"},
      {"a NUL in a later line, aloud",
       {},
       lineThenNul,
       "the text is not plain text: byte 15 is a NUL"},
      {"a NUL, --phonemes",
       {"--phonemes", "-f", "-"},
       nul,
       "the text is not plain text: byte 3 is a NUL"},
  };
  for (const Case& c : cases) {
    ChildOptions options = quiet();
    options.input = c.input;
    const ChildResult result = say(c.arguments, options);
    EXPECT_EQ(result.exitCode, 1) << c.how;
    EXPECT_NE(result.err.find("zqv-say: " + c.message + "\n"), std::string::npos) << c.how << "\n"
                                                                                  << result.err;
    EXPECT_TRUE(result.out.empty()) << c.how << "\n" << result.out;
  }
  EXPECT_FALSE(fs::exists(path("out.wav")));
}

TEST_F(ZqvSay, UnwritableOutputExitsTwoAndLeavesNothing) {
  writeFile("plain", "x");
  const std::string targets[] = {path("missing/out.wav"), path("plain/out.wav"), dir_.string(),
                                 path(std::string(300, 'n') + ".wav")};
  for (const auto& target : targets) {
    const ChildResult result = say({"-o", target, "hello there"});
    EXPECT_EQ(result.exitCode, 2) << target << "\n" << result.err;
    EXPECT_NE(result.err.find("cannot write " + target), std::string::npos) << result.err;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"plain"});
}

// ---- Rendering ----------------------------------------------------------------------------------

TEST_F(ZqvSay, RendersEveryFormatThatSoxReadsBack) {
  // Debian's sox has no Opus reader, so that file is read back through libsndfile.
  const char* extensions[] = {"aiff", "wav", "flac", "ogg", "opus", "caf", "mp3", "au"};
  const char* descriptions[] = {"AIFF",     "WAV", "FLAC", "Ogg Vorbis",
                                "Ogg Opus", "CAF", "MP3",  "Sun AU"};
  for (std::size_t i = 0; i < std::size(extensions); ++i) {
    const char* extension = extensions[i];
    const bool sox = std::string(extension) != "opus" && std::string(extension) != "mp3";
    const std::string file = path(std::string("out dir é.") + extension);
    const ChildResult result = say({"-o", file, "Hello world. This is a test of the render."});
    ASSERT_EQ(result.exitCode, 0) << extension << "\n" << result.err;
    // The closing line names the file, the length of the audio and the speed.
    EXPECT_NE(result.err.find("wrote " + file), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(std::string("(") + descriptions[i] + ", "), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(" s of audio"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("times real time"), std::string::npos) << result.err;
    EXPECT_GT(sox ? soxDuration(file) : sndfileDuration(file), 0.5) << extension;
    EXPECT_GT(sox ? soxRms(file) : sndfileRms(file), 0.001) << extension;
  }
  EXPECT_EQ(entries().size(), std::size(extensions));  // no temporary file is left beside them
}

// An extension that names another format than --file-format is refused, for every format and
// every extension of every other format; so is one of an audio format that zqv-say does not
// write, with or without --file-format, naming the formats it writes. A name with no extension
// or an unknown one is AIFF.
TEST_F(ZqvSay, FileFormatThatContradictsTheExtensionIsRefused) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> formats = {
      {"aiff", {"aiff", "aif"}}, {"wav", {"wav"}},      {"flac", {"flac"}},
      {"ogg", {"ogg", "oga"}},   {"opus", {"opus"}},    {"mp3", {"mp3"}},
      {"caf", {"caf"}},          {"au", {"au", "snd"}}, {"raw", {"raw", "pcm"}},
  };
  // The list that --file-format=? gives is this one.
  const std::string listed = say({"--file-format=?"}).out;
  for (const auto& [name, extensions] : formats) {
    EXPECT_NE(("\n" + listed).find("\n" + name + " "), std::string::npos) << name << "\n" << listed;
    for (const auto& extension : extensions) {
      EXPECT_NE(listed.find("." + extension), std::string::npos) << extension << "\n" << listed;
    }
  }
  EXPECT_EQ(lines(listed).size(), formats.size()) << listed;
  for (const auto& [format, ignored] : formats) {
    for (const auto& [other, extensions] : formats) {
      if (other == format) continue;
      for (const auto& extension : extensions) {
        const std::string name = "out." + extension;
        const ChildResult result = say({"-o", path(name), "--file-format=" + format, "hi"});
        EXPECT_EQ(result.exitCode, 1) << format << " " << name;
        EXPECT_NE(result.err.find("contradicts the extension of " + name), std::string::npos)
            << result.err;
      }
    }
  }
  const std::vector<std::pair<std::string, std::string>> unwritable = {
      {"m4a", "MPEG-4 audio"}, {"M4A", "MPEG-4 audio"},        {"aac", "AAC"},
      {"mp4", "MPEG-4"},       {"wma", "Windows Media Audio"}, {"amr", "AMR"},
  };
  for (const auto& [extension, description] : unwritable) {
    for (const std::string format : {"", "wav", "mp3"}) {
      std::vector<std::string> arguments = {"-o", path("out." + extension), "hi"};
      if (!format.empty()) arguments.push_back("--file-format=" + format);
      const ChildResult result = say(arguments);
      EXPECT_EQ(result.exitCode, 1) << extension << " " << format;
      EXPECT_NE(result.err.find("cannot write " + path("out." + extension) +
                                ": zqv-say does not write " + description + " (." + extension +
                                "); it writes aiff, wav, flac, ogg, opus, mp3, caf, au and raw "
                                "(--file-format=? lists them)\n"),
                std::string::npos)
          << result.err;
    }
  }
  EXPECT_TRUE(entries().empty());
  for (const std::string name : {"notice", "out.xyz", "out.m4a.d", ".m4a"}) {
    const ChildResult result = say({"-o", path(name), "hi"});
    ASSERT_EQ(result.exitCode, 0) << name << "\n" << result.err;
    EXPECT_EQ(readFile(path(name)).substr(0, 4), "FORM") << name;
    fs::remove(path(name));
  }
}

TEST_F(ZqvSay, FileFormatQuestionMarkListsEveryFormat) {
  const ChildResult result = say({"--file-format=?"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  for (const char* expected : {"aiff", "wav", "flac", "Ogg Vorbis", "opus", "mp3", "caf", "au",
                               "raw PCM", "can go to standard output"}) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
  }
}

// -o - sends the audio to standard output (here a pipe): WAV with a header that says "to the
// end of the stream", or a format that streams; the closing line goes to standard error.
TEST_F(ZqvSay, StandardOutputTakesTheAudio) {
  struct Case {
    std::vector<std::string> arguments;
    int major;
  } cases[] = {
      {{"-o", "-"}, SF_FORMAT_WAV},
      {{"--stdout", "--file-format=flac"}, SF_FORMAT_FLAC},
      {{"--stdout", "--file-format=ogg"}, SF_FORMAT_OGG},
      {{"-o", "-", "--file-format=au"}, SF_FORMAT_AU},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("Hello from a pipe.");
    const ChildResult result = say(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("wrote standard output"), std::string::npos) << result.err;
    const std::string file = writeFile("piped", result.out);
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(handle, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples(4096);
    sf_count_t frames = 0;
    for (sf_count_t n; (n = sf_readf_float(handle, samples.data(), 4096)) > 0;) frames += n;
    sf_close(handle);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_GT(static_cast<double>(frames) / info.samplerate, 0.5);
  }
  const ChildResult seeking = say({"-o", "-", "--file-format=aiff", "hi"});
  EXPECT_EQ(seeking.exitCode, 1);
  EXPECT_TRUE(seeking.out.empty());
  EXPECT_NE(seeking.err.find("AIFF cannot be written to standard output"), std::string::npos)
      << seeking.err;
  EXPECT_NE(seeking.err.find("wav, flac, ogg, opus, au, raw"), std::string::npos) << seeking.err;
  const ChildResult events = say({"-o", "-", "--events", "hi"});
  EXPECT_EQ(events.exitCode, 1);
}

// The cues of a WebVTT or SubRip file: start and end in seconds, and the text without the
// word times inside it.
struct Cue {
  double start, end;
  std::string text;
};
std::vector<Cue> cuesOf(const std::string& file) {
  std::ifstream in(file);
  const std::regex times(
      R"((\d\d):(\d\d):(\d\d)[.,](\d\d\d) --> (\d\d):(\d\d):(\d\d)[.,](\d\d\d))");
  auto seconds = [](const std::smatch& m, int first) {
    return std::stoi(m[first]) * 3600.0 + std::stoi(m[first + 1]) * 60.0 + std::stoi(m[first + 2]) +
           std::stoi(m[first + 3]) / 1000.0;
  };
  std::vector<Cue> cues;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, times)) {
      cues.push_back({seconds(m, 1), seconds(m, 5), ""});
    } else if (!cues.empty() && !line.empty() && cues.back().text.empty()) {
      cues.back().text = std::regex_replace(line, std::regex("<[0-9:.]+>"), "");
    }
  }
  return cues;
}

// Standard output that is a file is written through its descriptor, never replaced by a file
// of the same name: >> appends, and -o /dev/stdout writes the file the shell opened.
TEST_F(ZqvSay, StandardOutputThatIsAFileIsWrittenThrough) {
  const std::string z =
      "cd '" + dir_.string() + "' || exit 98; ZQV_AUDIO_SINK=null '" + kProgram + "'";
  ASSERT_EQ(runChild("/bin/bash", {"-c", z + " -o - --file-format=raw One. >>all.raw"}).exitCode,
            0);
  const auto first = fs::file_size(path("all.raw"));
  ASSERT_EQ(runChild("/bin/bash", {"-c", z + " -o - --file-format=raw Two. >>all.raw"}).exitCode,
            0);
  EXPECT_GT(first, 10000u);
  EXPECT_GT(fs::file_size(path("all.raw")), first + 10000);
  writeFile("kept.wav", "kept\n");
  ASSERT_EQ(runChild("/bin/bash", {"-c", z + " -o /dev/stdout --file-format=wav Hi. >>kept.wav"})
                .exitCode,
            0);
  std::ifstream in(path("kept.wav"), std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept.compare(0, 9, "kept\nRIFF"), 0);
  const ChildResult flac =
      runChild("/bin/bash", {"-c", z + " -o /dev/stdout --file-format=flac Hello. >out.flac"});
  ASSERT_EQ(flac.exitCode, 0) << flac.err;
  EXPECT_NE(flac.err.find("wrote /dev/stdout (FLAC)"), std::string::npos) << flac.err;
  EXPECT_GT(soxDuration(path("out.flac")), 0.3);
  EXPECT_EQ(entries(), (std::vector<std::string>{"all.raw", "kept.wav", "out.flac"}));
}

// --subtitles writes captions beside a render or next to speech aloud: a cue a sentence,
// times that only go forward, the words in order, the last cue ending with the audio, and
// aloud the same times as the render's.
TEST_F(ZqvSay, SubtitlesComeWithTheRenderAndWithSpeechAloud) {
  const std::string text = "One sentence here. And another one there.";
  const ChildResult rendered = say({"-o", path("talk.wav"), "--subtitles", path("talk.srt"), text});
  ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
  std::ifstream in(path("talk.srt"));
  const std::string srt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(srt.rfind("1\n00:00:00,", 0), 0u) << srt;
  EXPECT_NE(srt.find("\n2\n"), std::string::npos) << srt;

  const ChildResult aloud = say({"--events", "--subtitles", path("aloud.vtt"), text});
  ASSERT_EQ(aloud.exitCode, 0) << aloud.err;
  const auto finish = eventsNamed(aloud.out, "didFinishSpeaking");
  ASSERT_EQ(finish.size(), 1u);
  const std::vector<Cue> renderCues = cuesOf(path("talk.srt"));
  const std::vector<Cue> aloudCues = cuesOf(path("aloud.vtt"));
  for (const auto& [cues, end] : {std::pair{renderCues, sndfileDuration(path("talk.wav"))},
                                  std::pair{aloudCues, jsonDouble(finish[0], "audio")}}) {
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].text, "One sentence here.");
    EXPECT_EQ(cues[1].text, "And another one there.");
    EXPECT_LT(cues[0].start, cues[0].end);
    EXPECT_LE(cues[0].end, cues[1].start);
    EXPECT_LT(cues[1].start, cues[1].end);
    EXPECT_NEAR(cues[1].end, end, 0.5);
  }
  EXPECT_NEAR(aloudCues[1].start, renderCues[1].start, 0.002);

  // Lines of standard input spoken one after the other: one timeline over all of them.
  ChildOptions lines = quiet();
  lines.input = "The first line.\nThe second line.\n";
  const ChildResult byLine = say({"--events", "--subtitles", path("lines.srt")}, lines);
  ASSERT_EQ(byLine.exitCode, 0) << byLine.err;
  const std::vector<Cue> lineCues = cuesOf(path("lines.srt"));
  ASSERT_EQ(lineCues.size(), 2u);
  EXPECT_EQ(lineCues[1].text, "The second line.");
  const auto finishes = eventsNamed(byLine.out, "didFinishSpeaking");
  ASSERT_EQ(finishes.size(), 2u);
  EXPECT_NEAR(lineCues[1].start, jsonDouble(finishes[0], "audio"), 0.002);
  EXPECT_NEAR(lineCues[1].end, jsonDouble(finishes[1], "audio"), 0.002);

  // Captions that cannot be written are refused before anything is spoken.
  for (const auto& [arguments, status] :
       {std::pair<std::vector<std::string>, int>{{"--subtitles", path("x.txt"), "hi"}, 1},
        {{"-o", path("x.wav"), "--subtitles", path("x.txt"), "hi"}, 1},
        {{"--subtitles", path("missing/x.vtt"), "hi"}, 2},
        {{"-o", path("x.wav"), "--subtitles", path("missing/x.srt"), "hi"}, 2},
        {{"--phonemes", "--subtitles", path("x.vtt"), "hi"}, 1}}) {
    const ChildResult refused = say(arguments);
    EXPECT_EQ(refused.exitCode, status) << arguments[1] << "\n" << refused.err;
    EXPECT_FALSE(refused.err.empty());
  }
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"aloud.vtt", "lines.srt", "talk.srt", "talk.wav"}));
}

// --data-format=? lists, for every file format, the sample types it holds and the rates it
// is written at: each of them is written as listed, with the type marked as the default
// written when none is asked; a rate left out of a list is refused.
TEST_F(ZqvSay, DataFormatQuestionMarkListsWhatEachFormatTakes) {
  const ChildResult listed = say({"--data-format=?"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const std::string formatList = say({"--file-format=?"}).out;
  std::size_t formats = 0;
  for (const std::string& line : lines(listed.out)) {
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(([a-z0-9]+) +(.*); (.*))"))) continue;
    ++formats;
    const std::string format = m[1];
    SCOPED_TRACE(line);
    EXPECT_NE(("\n" + formatList).find("\n" + format + " "), std::string::npos);
    auto writes = [&](const std::string& data) {
      const std::string file = path("out");
      const ChildResult result =
          say({"-o", file, "--file-format=" + format, "--data-format=" + data, "Hi."});
      const zqv::test::SoundFile read = zqv::test::readSoundFile(file);
      fs::remove(file);
      return result.exitCode == 0 && (format == "raw" || read.opened);
    };
    // The types, and the one written by default: what a render with no data format holds.
    std::istringstream types(m[2].str().substr(0, m[2].str().find(',')));
    for (std::string type; types >> type;) {
      if (type == "@RATE") break;
      const bool byDefault = type.back() == '*';
      if (byDefault) type.pop_back();
      EXPECT_TRUE(writes(type)) << type;
      if (byDefault && format != "raw") {
        ASSERT_EQ(say({"-o", path("default"), "--file-format=" + format, "Hi."}).exitCode, 0);
        ASSERT_EQ(
            say({"-o", path("typed"), "--file-format=" + format, "--data-format=" + type, "Hi."})
                .exitCode,
            0);
        EXPECT_EQ(zqv::test::readSoundFile(path("default")).format,
                  zqv::test::readSoundFile(path("typed")).format)
            << type;
        fs::remove(path("default"));
        fs::remove(path("typed"));
      }
    }
    // The rates: every one listed, or the ends of a range and an odd rate inside it, and the
    // rates just outside.
    std::vector<int> listedRates;
    std::vector<int> outside;
    std::smatch range;
    const std::string rates = m[3];
    if (std::regex_match(rates, range, std::regex(R"(any rate from (\d+) to (\d+))"))) {
      const int lowest = std::stoi(range[1]), highest = std::stoi(range[2]);
      listedRates = {lowest, 9001, highest};
      outside = {lowest - 1, highest + 1};
    } else {
      std::istringstream in(rates);
      for (int rate; in >> rate;) listedRates.push_back(rate);
      ASSERT_FALSE(listedRates.empty());
      outside = {listedRates.front() - 1, listedRates.back() + 1, 9001};
    }
    for (int rate : outside) EXPECT_FALSE(writes("@" + std::to_string(rate))) << rate;
    for (int rate : listedRates) EXPECT_TRUE(writes("@" + std::to_string(rate))) << rate;
  }
  EXPECT_EQ(formats, lines(formatList).size()) << listed.out;
  EXPECT_TRUE(entries().empty());
}

// Every data format asked for is what sox reads back: rate, sample type and channels.
TEST_F(ZqvSay, DataFormatsAreWrittenAsAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int rate;
    const char* encoding;  // as sox --i names it
    int bits;
    int channels;
  } cases[] = {
      {"a.wav", {"--data-format=LEI16@22050"}, 22050, "Signed Integer PCM", 16, 1},
      {"b.wav", {"--data-format=LEF32@48000"}, 48000, "Floating Point PCM", 32, 1},
      {"c.aiff", {"--data-format=BEI24"}, 22050, "Signed Integer PCM", 24, 1},
      {"d.wav", {"--data-format=UI8@8000"}, 8000, "Unsigned Integer PCM", 8, 1},
      {"e.flac", {"--data-format=I24@44100", "--channels", "2"}, 44100, "FLAC", 24, 2},
      {"f.ogg", {"--data-format=@16000", "--quality", "0.2"}, 16000, "Vorbis", 0, 1},
      {"g.au", {"--data-format=BEI32@11025", "--channels=2"}, 11025, "Signed Integer PCM", 32, 2},
      {"h.aiff", {"--data-format=BEF32@32000"}, 32000, "Floating Point PCM", 32, 1},
      {"i.wav",
       {"--data-format=LEF64@16000", "--channels", "2"},
       16000,
       "Floating Point PCM",
       64,
       2},
      {"j.aiff", {"--data-format=I8"}, 22050, "Signed Integer PCM", 8, 1},
      {"k.caf", {"--data-format=LEI24@96000"}, 96000, "Signed Integer PCM", 24, 1},
      {"l.wav", {"--data-format=LEI32@44100"}, 44100, "Signed Integer PCM", 32, 1},
      {"m.flac", {"--data-format=I16@8000"}, 8000, "FLAC", 16, 1},
      {"n.au", {"--data-format=F64"}, 22050, "Floating Point PCM", 64, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"-o", path(c.name), "Every format, read back."});
    const ChildResult result = say(arguments);
    ASSERT_EQ(result.exitCode, 0) << c.name << "\n" << result.err;
    const std::string info = shell("sox --i '" + path(c.name) + "'");
    EXPECT_NE(info.find("Sample Rate    : " + std::to_string(c.rate)), std::string::npos)
        << c.name << "\n"
        << info;
    EXPECT_NE(info.find("Channels       : " + std::to_string(c.channels)), std::string::npos)
        << c.name << "\n"
        << info;
    EXPECT_NE(info.find(c.encoding), std::string::npos) << c.name << "\n" << info;
    if (c.bits != 0) {
      EXPECT_NE(info.find(std::to_string(c.bits) + "-bit"), std::string::npos) << c.name << "\n"
                                                                               << info;
    }
    EXPECT_GT(soxDuration(path(c.name)), 0.5) << c.name;
  }
  // What sox cannot read is read back through libsndfile: Opus and MP3 at the rate, channels
  // and bit rate asked; raw PCM, which says nothing of itself, by sox told what was asked.
  struct Compressed {
    const char* name;
    std::vector<std::string> options;
    int rate;
    int channels;
  } compressed[] = {
      {"o.opus", {"--data-format=@16000", "--bit-rate=24000"}, 16000, 1},
      {"p.opus", {"--channels=2", "--quality=0.8"}, 24000, 2},
      {"q.mp3", {"--data-format=@16000", "--quality=0.1"}, 16000, 1},
      {"r.mp3", {"--data-format=@44100", "--channels=2"}, 44100, 2},
  };
  for (const Compressed& c : compressed) {
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"-o", path(c.name), "Every format, read back."});
    const ChildResult result = say(arguments);
    ASSERT_EQ(result.exitCode, 0) << c.name << "\n" << result.err;
    const zqv::test::SoundFile read = zqv::test::readSoundFile(path(c.name));
    ASSERT_TRUE(read.opened) << c.name;
    EXPECT_EQ(read.sampleRate, c.rate) << c.name;
    EXPECT_EQ(read.channels, c.channels) << c.name;
    EXPECT_GT(read.seconds(), 0.5) << c.name;
    EXPECT_GT(read.rms(), 0.001) << c.name;
  }
  ASSERT_EQ(
      say({"--data-format=BEI16@16000", "--channels=2", "-o", path("s.raw"), "Raw."}).exitCode, 0);
  const std::string raw = "sox -t raw -r 16000 -e signed -b 16 -c 2 -B '" + path("s.raw") + "'";
  EXPECT_EQ(fs::file_size(path("s.raw")) % 4, 0u);
  EXPECT_GT(static_cast<double>(fs::file_size(path("s.raw"))) / (16000 * 4), 0.3);
  const std::string stat = shell(raw + " -n stat");
  std::smatch rms;
  ASSERT_TRUE(std::regex_search(stat, rms, std::regex(R"(RMS\s+amplitude:\s+([0-9.eE+-]+))")))
      << stat;
  // Read with the other byte order, the same samples would be noise at full scale.
  EXPECT_GT(std::stod(rms[1]), 0.001);
  EXPECT_LT(std::stod(rms[1]), 0.3);

  // Combinations a format cannot hold are refused before anything is spoken.
  const std::vector<std::string> impossible[] = {
      {"--data-format=F32", "-o", path("x.flac")},    {"--data-format=I16", "-o", path("x.ogg")},
      {"--data-format=@22050", "-o", path("x.opus")}, {"--quality=0.5", "-o", path("x.wav")},
      {"--bit-rate=64000", "-o", path("x.ogg")},      {"--channels=3", "-o", path("x.wav")},
      {"--data-format=LEI12", "-o", path("x.wav")},   {"--data-format=LEI16"},
  };
  for (std::vector<std::string> arguments : impossible) {
    arguments.push_back("hi");
    const ChildResult result = say(arguments);
    EXPECT_EQ(result.exitCode, 1) << arguments[0] << "\n" << result.err;
    EXPECT_FALSE(result.err.empty());
  }
  EXPECT_EQ(entries().size(), std::size(cases) + std::size(compressed) + 1);
}

TEST_F(ZqvSay, FileFormatWinsOverANameWithoutAFormatExtension) {
  const std::string file = path("notice");
  const ChildResult result = say({"-o", file, "--file-format=wav", "The build is done."});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"notice"});
  EXPECT_GT(sndfileDuration(file), 0.3);
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  EXPECT_EQ(std::string(magic, 4), "RIFF");
}

TEST_F(ZqvSay, RateChangesTheLengthOfTheRender) {
  const std::string text = "The quick brown fox jumps over the lazy dog, twice in a row.";
  ASSERT_EQ(say({"-r", "120", "-o", path("slow.wav"), text}).exitCode, 0);
  ASSERT_EQ(say({"-r", "360", "-o", path("fast.wav"), text}).exitCode, 0);
  EXPECT_GT(sndfileDuration(path("slow.wav")), 1.8 * sndfileDuration(path("fast.wav")));
}

TEST_F(ZqvSay, ZeroVolumeRendersSilence) {
  ASSERT_EQ(say({"--volume", "0", "-o", path("quiet.wav"), "Nothing to hear."}).exitCode, 0);
  EXPECT_GT(soxDuration(path("quiet.wav")), 0.3);
  EXPECT_LT(soxRms(path("quiet.wav")), 0.0001);
}

// ---- Input --------------------------------------------------------------------------------------

TEST_F(ZqvSay, ReadsEveryLineOfStandardInputAndOfTheInputFile) {
  const std::string text = "first line\nsecond line\n\nlast line\n";
  const std::vector<std::string> expected = {"first", "line", "second", "line", "last", "line"};
  ChildOptions piped = quiet();
  piped.input = text;
  EXPECT_EQ(words(say({"--events", "-o", path("a.wav")}, piped).out), expected);
  EXPECT_EQ(words(say({"--events", "-o", path("b.wav"), "-f", "-"}, piped).out), expected);
  EXPECT_EQ(words(say({"--events", "-o", path("c.wav"), "-f", writeFile("t.txt", text)}).out),
            expected);
}

// ---- Events -------------------------------------------------------------------------------------

TEST_F(ZqvSay, EventsGiveOneWordEventPerWordInOrder) {
  // Numbers, an emoji (two UTF-16 units), Greek and Japanese script, and embedded commands.
  const std::string text =
      "In 2024 we sold 3 cakes \xF0\x9F\x8E\x82 [[rate 220]]to \xCE\x95\xCE\xBB\xCE\xBD\xCE\xB7 "
      "[[sync 7]]and \xE6\x9D\xB1\xE4\xBA\xAC friends.";
  const ChildResult result = say({"--events", "-o", path("events.wav"), text});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<std::string> expected = {"In",
                                             "2024",
                                             "we",
                                             "sold",
                                             "3",
                                             "cakes",
                                             "\xF0\x9F\x8E\x82",
                                             "to",
                                             "\xCE\x95\xCE\xBB\xCE\xBD\xCE\xB7",
                                             "and",
                                             "\xE6\x9D\xB1\xE4\xBA\xAC",
                                             "friends"};
  EXPECT_EQ(words(result.out), expected) << result.out;

  // Every line is an object with a time that never goes back; positions only go forward.
  double last = 0;
  long lastPosition = -1;
  for (const auto& line : lines(result.out)) {
    ASSERT_EQ(line.rfind("{\"t\":", 0), 0u) << line;
    ASSERT_EQ(line.back(), '}') << line;
    const double t = std::strtod(line.c_str() + 5, nullptr);
    EXPECT_GE(t, last) << line;
    last = t;
    if (line.find("willSpeakWord") != std::string::npos) {
      EXPECT_GT(jsonNumber(line, "Position"), lastPosition) << line;
      lastPosition = jsonNumber(line, "Position");
    }
  }
  // "audio" is where each event is in the file: it never goes back either, and the finish
  // comes at the file's length.
  double audio = 0;
  for (const auto& line : lines(result.out)) {
    const double at = jsonDouble(line, "audio");
    ASSERT_FALSE(std::isnan(at)) << line;
    EXPECT_GE(at, audio) << line;
    audio = at;
  }
  EXPECT_NEAR(audio, sndfileDuration(path("events.wav")), 0.002);
  EXPECT_FALSE(eventsNamed(result.out, "willSpeakPhoneme").empty());
  const auto sync = eventsNamed(result.out, "didEncounterSyncMessage");
  ASSERT_EQ(sync.size(), 1u) << result.out;
  const auto finish = eventsNamed(result.out, "didFinishSpeaking");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(lines(result.out).back(), finish[0]);
  EXPECT_NE(finish[0].find("\"finishedSpeaking\":true"), std::string::npos);
}

// The byte offset at which each UTF-16 unit of a UTF-8 text begins, and one for the end.
std::vector<std::size_t> utf16Starts(const std::string& text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    starts.push_back(i);
    if (length == 4) starts.push_back(i);  // a surrogate pair
    i += length;
  }
  starts.push_back(text.size());
  return starts;
}

// The event lines without their times.
std::vector<std::string> untimed(const std::string& out) {
  std::vector<std::string> result;
  for (const std::string& line : lines(out)) {
    const auto comma = line.find(',');
    result.push_back(comma == std::string::npos ? line : line.substr(comma));
  }
  return result;
}

// A render with word events of a text far longer than one utterance: its words come in order,
// each once, with positions into the whole text, across the joins of the utterances the text is
// spoken as; the file is byte for byte the render without events, also streamed to standard
// output, and with -i or a progress bar.
TEST_F(ZqvSay, ALongRenderWithEventsIsTheRenderWithoutThem) {
  std::string text;
  for (int i = 0; i < 60; ++i) {
    text += "Paragraph " + std::to_string(i + 1) +
            " tells of \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 and a cake "
            "\xF0\x9F\x8E\x82, which the committee\nmet to discuss on the 14th of March. Did "
            "it pass? It did, by seven votes to two!\n";
  }
  const std::string file = writeFile("long.txt", text);
  const ChildResult plain = say({"-o", path("plain.wav"), "-f", file});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  const ChildResult events = say({"--events", "-o", path("events.wav"), "-f", file});
  ASSERT_EQ(events.exitCode, 0) << events.err;
  EXPECT_TRUE(readFile(path("events.wav")) == readFile(path("plain.wav")));

  const std::vector<std::size_t> starts = utf16Starts(text);
  ASSERT_GT(starts.size(), 2 * 4096u);  // three utterances
  const std::vector<std::string> wordEvents = eventsNamed(events.out, "willSpeakWord");
  ASSERT_GT(wordEvents.size(), 60 * 25u);
  long lastEnd = 0;
  for (const std::string& line : wordEvents) {
    const long position = jsonNumber(line, "Position");
    const long length = jsonNumber(line, "Length");
    ASSERT_GE(position, lastEnd) << line;  // in order, none twice
    ASSERT_LE(std::size_t(position + length), starts.size() - 1) << line;
    const std::size_t from = starts[position];
    EXPECT_EQ(text.substr(from, starts[position + length] - from), jsonField(line, "word")) << line;
    lastEnd = position + length;
  }
  const auto finish = eventsNamed(events.out, "didFinishSpeaking");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(lines(events.out).back(), finish[0]);
  EXPECT_NE(finish[0].find("\"finishedSpeaking\":true"), std::string::npos);

  // A render with captions is one utterance of the whole text: the same events, none lost or
  // doubled at the joins.
  const ChildResult whole =
      say({"--events", "-o", path("whole.wav"), "--subtitles", path("whole.vtt"), "-f", file});
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_TRUE(untimed(whole.out) == untimed(events.out));
  EXPECT_TRUE(readFile(path("whole.wav")) == readFile(path("plain.wav")));

  for (const char* option : {"-i", "--progress"}) {
    const ChildResult shown = say({option, "-o", path("shown.wav"), "-f", file});
    ASSERT_EQ(shown.exitCode, 0) << option << shown.err;
    EXPECT_TRUE(readFile(path("shown.wav")) == readFile(path("plain.wav"))) << option;
  }
  // The audio of the utterance ahead waits mostly in a temporary file without a name, which
  // leaves nothing behind; where none can be made, it waits in memory, for the same file.
  std::filesystem::create_directory(path("tmp"));
  for (const std::string& folder : {path("tmp"), path("missing")}) {
    ChildOptions options = quiet();
    options.environment["TMPDIR"] = folder;
    const ChildResult shown = say({"--progress", "-o", path("shown.wav"), "-f", file}, options);
    ASSERT_EQ(shown.exitCode, 0) << folder << shown.err;
    EXPECT_TRUE(readFile(path("shown.wav")) == readFile(path("plain.wav"))) << folder;
  }
  // Nothing of the render is left there. (Without XDG_RUNTIME_DIR, the user's runtime folder is
  // made there, for the engine workers' budget that the user's processes share.)
  std::filesystem::remove_all(path("tmp") + "/zqv-" + std::to_string(::getuid()));
  EXPECT_TRUE(std::filesystem::is_empty(path("tmp")));
  std::filesystem::remove(path("tmp"));
  const ChildResult streamed = say({"-o", "-", "-f", file});
  const ChildResult streamedShown = say({"--progress", "-o", "-", "-f", file});
  ASSERT_EQ(streamedShown.exitCode, 0) << streamedShown.err;
  EXPECT_GT(streamed.out.size(), 44u + 2 * 22050 * 40);
  EXPECT_TRUE(streamedShown.out == streamed.out);
  EXPECT_EQ(entries(), (std::vector<std::string>{"events.wav", "long.txt", "plain.wav", "shown.wav",
                                                 "whole.vtt", "whole.wav"}));
}

TEST_F(ZqvSay, AnUnreadableEmbeddedCommandIsReportedAndTheRestSpoken) {
  const std::string text = "Before [[frobnicate 9]] after.";
  const ChildResult events = say({"--events", "-o", path("e.wav"), text});
  ASSERT_EQ(events.exitCode, 0) << events.err;
  const auto errors = eventsNamed(events.out, "didEncounterErrorAtIndex");
  ASSERT_EQ(errors.size(), 1u) << events.out;
  // The index is that of the brackets that open the command.
  EXPECT_EQ(jsonNumber(errors[0], "characterIndex"), 7);
  EXPECT_EQ(jsonField(errors[0], "text"), text);
  EXPECT_FALSE(jsonField(errors[0], "message").empty());
  EXPECT_EQ(words(events.out), (std::vector<std::string>{"Before", "after"}));

  // Without --events the error is a line on standard error, and the render still succeeds.
  const ChildResult plain = say({"-o", path("p.wav"), text});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_NE(plain.err.find("at character 7 of the text: "), std::string::npos) << plain.err;
}

TEST_F(ZqvSay, InteractiveWithoutATerminalPrintsThePlainText) {
  const std::string text = "Plain words, \xF0\x9F\x98\x80 and more.";
  const ChildResult result = say({"-i", "-o", path("i.wav"), text});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, text + "\n");
}

TEST_F(ZqvSay, SpeaksAloudUntilFinished) {
  const std::string text = "Short and sweet.";
  const ChildResult result = say({"--events", text});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(words(result.out), (std::vector<std::string>{"Short", "and", "sweet"}));
  // Spoken aloud, events come at the pace of speech: the last word is well after the first,
  // and "audio" runs with the clock, on the same timeline as the render of the same text.
  const auto wordLines = eventsNamed(result.out, "willSpeakWord");
  ASSERT_EQ(wordLines.size(), 3u);
  const double clock = jsonDouble(wordLines[2], "t") - jsonDouble(wordLines[0], "t");
  const double audio = jsonDouble(wordLines[2], "audio") - jsonDouble(wordLines[0], "audio");
  EXPECT_GT(clock, 0.2);
  EXPECT_NEAR(audio, clock, 0.2);  // what delivery on a busy machine may lag
  const auto rendered =
      eventsNamed(say({"--events", "-o", path("r.wav"), text}).out, "willSpeakWord");
  ASSERT_EQ(rendered.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(jsonDouble(wordLines[i], "audio"), jsonDouble(rendered[i], "audio"), 0.001) << i;
  }
}

// ---- The sound server ------------------------------------------------------------------------

// Speaking aloud for a person without a sound server would play on the silent sink: that is
// done only when asked for.
TEST_F(ZqvSay, WithoutASoundServerSpeakingAloudSaysHowToGetOne) {
  ChildOptions options;
  options.environment["ZQV_AUDIO_SINK"] = "";
  options.environment["PULSE_SERVER"] = "unix:/nonexistent/zqv-say-test/native";
  const ChildResult result = say({"Hello."}, options);
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_NE(result.err.find("no sound server answers"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("ZQV_AUDIO_SINK=null"), std::string::npos) << result.err;
  options.environment["ZQV_AUDIO_SINK"] = "null";
  const ChildResult asked = say({"Hello."}, options);
  EXPECT_EQ(asked.exitCode, 0) << asked.err;
  // A render needs no sound server.
  options.environment["ZQV_AUDIO_SINK"] = "";
  EXPECT_EQ(say({"-o", path("quiet.wav"), "Hello."}, options).exitCode, 0);
}

// The server killed while zqv-say speaks: speech ends at once with status 2, one log line of
// the cause and the program's own message, instead of waiting for ever.
TEST_F(ZqvSay, TheSoundServerGoingAwayEndsSpeechWithStatusTwo) {
  zqv::audio::test::PrivateSoundServer sound;
  std::string why;
  if (!sound.start(&why)) GTEST_SKIP() << "no sound server could be started: " << why;
  ChildOptions options;
  options.environment["ZQV_AUDIO_SINK"] = "";
  options.environment["PULSE_SERVER"] = sound.serverAddress();
  options.timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::time_point killed;
  options.interruptWhen = [&](const std::string& out) {
    if (killed == std::chrono::steady_clock::time_point() &&
        eventsNamed(out, "willSpeakWord").size() >= 3) {
      ::kill(sound.pid(), SIGKILL);
      killed = std::chrono::steady_clock::now();
    }
    return false;
  };
  const ChildResult result =
      say({"--events",
           "This text goes on while the sound server goes away, and on for a good "
           "while after that, much longer than anyone would wait for it to end."},
          options);
  const double after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("the sound server killed: zqv-say ended %.2f s later\n", after);
  ASSERT_NE(killed, std::chrono::steady_clock::time_point()) << result.out << result.err;
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_NE(result.err.find("the sound server went away"), std::string::npos) << result.err;
  const std::string stopped = "Speech stopped: ";
  const std::size_t first = result.err.find(stopped);
  EXPECT_NE(first, std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(stopped, first + 1), std::string::npos) << result.err;
  const auto finish = eventsNamed(result.out, "didFinishSpeaking");
  ASSERT_EQ(finish.size(), 1u) << result.out;
  EXPECT_NE(finish[0].find("\"finishedSpeaking\":false"), std::string::npos);
}

// ---- Voices and phonemes ------------------------------------------------------------------------

TEST_F(ZqvSay, VoiceListAndJsonListTheSameVoices) {
  const ChildResult text = say({"-v", "?"});
  const ChildResult json = say({"--voices=json"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const auto textLines = lines(text.out);
  std::vector<std::string> objects;
  for (const auto& line : lines(json.out)) {
    if (line.find("\"Identifier\":") != std::string::npos) objects.push_back(line);
  }
  ASSERT_FALSE(objects.empty());
  ASSERT_EQ(textLines.size(), objects.size());
  // The column of the '#', in characters (every name and language here is single-width).
  auto demoColumnOf = [](const std::string& line) {
    const auto hash = line.find('#');
    return std::count_if(line.begin(), line.begin() + static_cast<long>(hash),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  };
  const auto demoColumn = demoColumnOf(textLines[0]);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const std::string name = jsonField(objects[i], "Name");
    const std::string language = jsonField(objects[i], "Language");
    const std::string shortForm =
        jsonField(objects[i], "Identifier").substr(std::string("org.zqv.speech.voice.").size());
    EXPECT_EQ(textLines[i].rfind(shortForm + " ", 0), 0u) << textLines[i];
    EXPECT_NE(textLines[i].find(" " + name + " "), std::string::npos) << textLines[i];
    EXPECT_NE(textLines[i].find(" " + language + " "), std::string::npos) << textLines[i];
    const std::string demo = jsonField(objects[i], "DemoText");
    const std::string tail = demo.empty() ? "#" : "# " + demo;
    EXPECT_TRUE(textLines[i].size() >= tail.size() &&
                textLines[i].compare(textLines[i].size() - tail.size(), tail.size(), tail) == 0)
        << textLines[i];
    for (const char* key : {"\"Age\":", "\"Gender\":\"", "\"LocaleIdentifier\":\""}) {
      EXPECT_NE(objects[i].find(key), std::string::npos) << objects[i];
    }
    EXPECT_EQ(demoColumnOf(textLines[i]), demoColumn) << textLines[i];
  }
  // --voices is the same list as -v '?'.
  EXPECT_EQ(say({"--voices"}).out, text.out);
}

TEST_F(ZqvSay, VoiceIsFoundByIdentifierOrNameWithoutRegardToCase) {
  const ChildResult json = say({"--voices=json"});
  std::string identifier, name;
  for (const auto& line : lines(json.out)) {
    if (jsonField(line, "Language").rfind("en", 0) == 0) {
      identifier = jsonField(line, "Identifier");
      name = jsonField(line, "Name");
      break;
    }
  }
  ASSERT_FALSE(identifier.empty()) << json.out;
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string expected = say({"-v", identifier, "--phonemes", "Hello there"}).out;
  ASSERT_FALSE(expected.empty());
  for (const std::string& wanted : {upper(identifier), upper(name), name}) {
    const ChildResult result = say({"-v", wanted, "--phonemes", "Hello there"});
    EXPECT_EQ(result.exitCode, 0) << wanted << "\n" << result.err;
    EXPECT_EQ(result.out, expected) << wanted;
  }
}

TEST_F(ZqvSay, PhonemesArePrintedInsteadOfSpeaking) {
  const ChildResult hello = say({"--phonemes", "hello"});
  const ChildResult world = say({"--phonemes", "world"});
  ASSERT_EQ(hello.exitCode, 0) << hello.err;
  ASSERT_EQ(world.exitCode, 0) << world.err;
  EXPECT_GT(hello.out.size(), 2u);
  EXPECT_EQ(hello.out.back(), '\n');
  EXPECT_NE(hello.out, world.out);
  EXPECT_EQ(hello.out.find("hello"), std::string::npos) << hello.out;
}

// ---- Stopping -----------------------------------------------------------------------------------

TEST_F(ZqvSay, CtrlCDuringARenderLeavesAValidShorterFile) {
  const std::string file = path("long.wav");
  const int sentences = 400;  // about 7,000 words, some forty minutes of speech at 180 wpm
  ChildOptions options = quiet();
  options.interruptWhen = [](const std::string& out) {
    return eventsNamed(out, "willSpeakWord").size() >= 30;
  };
  const ChildResult result =
      say({"--events", "-r", "180", "-o", file, "-f", writeFile("long.txt", longText(sentences))},
          options);
  EXPECT_EQ(result.exitCode, 130) << result.err;
  EXPECT_NE(result.err.find("stopped"), std::string::npos) << result.err;
  const auto finish = eventsNamed(result.out, "didFinishSpeaking");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_NE(finish[0].find("\"finishedSpeaking\":false"), std::string::npos);
  // Complete, and holding what was spoken: its header, its samples and the finish agree. How
  // much was spoken depends on how soon the signal came, which depends on the machine's load.
  const double seconds = soxDuration(file);
  EXPECT_GT(seconds, 1.0);
  EXPECT_NEAR(sndfileDuration(file), seconds, 0.001);
  EXPECT_NEAR(jsonDouble(finish[0], "audio"), seconds, 0.002);
  EXPECT_GT(soxRms(file), 0.001);
  EXPECT_EQ(entries(), (std::vector<std::string>{"long.txt", "long.wav"}));
}

// The exit status and what is left, as a shell sees them, in one table: a signal (130, 143,
// 129) or a reader that goes away (141) ends the run quietly, a render keeping a complete file
// of what was spoken; standard output that cannot be written, for every option that writes it,
// is 2 with the system's reason; so is a full disk, which leaves nothing. A signal is sent once
// zqv-say has printed a word, however long that takes on a loaded machine, and what it must
// leave is checked, not how much was spoken before it landed.
TEST_F(ZqvSay, ExitStatusesSayHowARunEnded) {
  const std::string text = writeFile("long.txt", longText(400));
  // $Z runs zqv-say on the silent sink; the long text would take over forty minutes.
  const std::string z = "ZQV_AUDIO_SINK=null '" + kProgram + "'";
  // Sends `signal` to zqv-say once its events have a word (and `pause` seconds more), then
  // reads the rest of them into the file events; the status is zqv-say's. The events go
  // through a pipe that is not read between the word and the signal, so that a render, far
  // faster than real time, cannot get far ahead of the signal however late it comes: once the
  // pipe is full it waits. With a pause the signal lands while it waits so.
  auto signalled = [&](const std::string& arguments, const std::string& signal,
                       const std::string& pause = "0") {
    return "{ " + z + " --events " + arguments + " -f '" + text +
           "' & echo $! >pid; wait $!; echo $? >status; } | { while IFS= read -r line; do " +
           "printf '%s\\n' \"$line\"; case $line in *willSpeakWord*) break;; esac; done >events; " +
           "until [ -s pid ]; do sleep 0.01; done; sleep " + pause + "; kill -" + signal +
           " \"$(cat pid)\"; cat >>events; }; exit \"$(cat status)\"";
  };
  enum Left { kNothing, kWhatWasSpoken, kNoFile };
  struct Case {
    std::string how;
    std::string command;  // in bash, in the test's folder; its status is the last one's
    int status;
    const char* says;  // on standard error; null: nothing at all
    Left left = kNothing;
  };
  std::vector<Case> cases = {
      {"Ctrl-C, a render", signalled("-o kept.wav", "INT"), 130, "stopped; wrote what was spoken",
       kWhatWasSpoken},
      {"Ctrl-C, aloud", signalled("", "INT"), 130, nullptr},
      {"SIGTERM, a render", signalled("-o kept.wav", "TERM"), 143, "stopped; wrote what was spoken",
       kWhatWasSpoken},
      {"SIGTERM, a render whose events wait for their reader",
       signalled("-o kept.wav", "TERM", "1"), 143, "stopped; wrote what was spoken",
       kWhatWasSpoken},
      {"SIGHUP, aloud", signalled("", "HUP"), 129, nullptr},
      {"--events | head -1, a render",
       z + " --events -o kept.wav -f long.txt | head -1 >/dev/null; exit ${PIPESTATUS[0]}", 141,
       nullptr, kWhatWasSpoken},
      {"--events | head -1, aloud",
       z + " --events -f long.txt | head -1 >/dev/null; exit ${PIPESTATUS[0]}", 141, nullptr},
      {"-i | head -c 10, aloud",
       z + " -i -f long.txt | head -c 10 >/dev/null; exit ${PIPESTATUS[0]}", 141, nullptr},
      {"-o - | head -c 1000",
       z + " -o - -f long.txt | head -c 1000 >/dev/null; exit ${PIPESTATUS[0]}", 141, nullptr},
      {"a FIFO whose reader goes away",
       "mkfifo kept.fifo; head -c 1000 kept.fifo >/dev/null & " + z +
           " -o kept.fifo --file-format=wav -f long.txt",
       141, nullptr},
  };
  // Standard output that cannot be written, full or closed, for every option that writes it.
  const std::vector<std::string> writers = {
      "--help",
      "--version",
      "--file-format=?",
      "-v '?'",
      "--voices=json",
      "-a '?'",
      "--phonemes hello",
      "-i hello",
      "--events hello",
      "-o - hello",
      "--stdout --file-format=flac hello",
      "--events -o kept.wav hello",
  };
  for (const std::string& arguments : writers) {
    cases.push_back({arguments + " >/dev/full", z + " " + arguments + " >/dev/full", 2,
                     "No space left on device"});
    cases.push_back({arguments + " >&-", z + " " + arguments + " >&-", 2, "Bad file descriptor"});
  }
  // A disk that fills up, where root may mount a small one.
  const bool root = geteuid() == 0;
  if (root) {
    // Also under a render joined from several utterances (--progress).
    for (const std::string options : {"", " --progress"}) {
      cases.push_back({"a full disk" + options,
                       "mkdir disk && mount -t tmpfs -o size=64k tmpfs disk || exit 99; " + z +
                           options +
                           " -o disk/full.wav -f long.txt; status=$?; ls -A disk >listed; "
                           "umount disk; rmdir disk; exit $status",
                       2, "No space left on device"});
    }
    cases.push_back({"a read-only file system",
                     "mkdir ro && mount -t tmpfs -o ro,size=64k tmpfs ro || exit 99; " + z +
                         " -o ro/x.wav hello; status=$?; ls -A ro >listed; umount ro; rmdir ro; "
                         "exit $status",
                     2, "Read-only file system"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const ChildResult result =
        runChild("/bin/bash", {"-c", "cd '" + dir_.string() + "' || exit 98; " + c.command});
    if (result.exitCode == 99) continue;  // no small disk could be mounted here
    EXPECT_EQ(result.exitCode, c.status) << result.err;
    if (c.says) {
      EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.err.find("zqv-say:"), std::string::npos) << result.err;  // quietly
    }
    const bool kept = fs::exists(path("kept.wav"));
    if (c.left == kWhatWasSpoken) {
      // A complete file: sox reads the length its header gives, libsndfile as many samples.
      EXPECT_TRUE(kept);
      const double seconds = soxDuration(path("kept.wav"));
      EXPECT_GT(seconds, 0.0);
      EXPECT_NEAR(sndfileDuration(path("kept.wav")), seconds, 0.001);
      // Holding what was spoken: the render's finish, where its events went to a file, comes
      // at the file's length, not at the text's end.
      const auto finish = eventsNamed(readFile(path("events")), "didFinishSpeaking");
      if (fs::exists(path("events"))) {
        ASSERT_EQ(finish.size(), 1u);
        EXPECT_NE(finish[0].find("\"finishedSpeaking\":false"), std::string::npos) << finish[0];
        EXPECT_NEAR(jsonDouble(finish[0], "audio"), seconds, 0.002);
      }
    }
    if (fs::exists(path("listed"))) {
      EXPECT_EQ(fs::file_size(path("listed")), 0u) << "the full disk kept a file";
    }
    for (const char* made : {"kept.wav", "kept.fifo", "events", "listed", "pid", "status"}) {
      fs::remove(path(made));
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"long.txt"});
  }
}

// The length of a render's file as another program reads it: sox, opusinfo for Opus (which
// Debian's sox does not read), and sox told the samples of raw PCM. Negative when it cannot.
double outsideDuration(const std::string& file, const std::string& format) {
  std::smatch match;
  if (format == "opus") {
    const std::string out = shell("opusinfo '" + file + "'");
    if (!std::regex_search(out, match, std::regex(R"(Playback length: *(\d+)m:([0-9.]+)s)"))) {
      return -1;
    }
    return std::stod(match[1]) * 60 + std::stod(match[2]);
  }
  if (format == "raw") {
    const std::string out =
        shell("sox -t raw -r 22050 -e signed -b 16 -c 1 '" + file + "' -n stat");
    if (!std::regex_search(out, match, std::regex(R"(Length \(seconds\): *([0-9.]+))"))) return -1;
    return std::stod(match[1]);
  }
  return soxDuration(file);
}

// A stop at any moment of a render, in every format zqv-say writes, leaves a file that libsndfile
// and another program read, holding what was spoken: as long as the finish event says. The stop
// comes as zqv-say starts (pending while it loads), at the first word, sent twice at once as
// timeout(1) sends it (to the program and to its process group), or mid-way. (AIFF, FLAC, MP3 and
// Opus files of no audio were unreadable or empty, and a stop while the program loaded, or sent
// twice, ended it with nothing written.)
TEST_F(ZqvSay, AStopAtAnyMomentLeavesAReadableFileInEveryFormat) {
  const std::string text = writeFile("long.txt", longText(400));
  std::vector<std::string> formats;
  for (const std::string& line : lines(say({"--file-format=?"}).out)) {
    formats.push_back(line.substr(0, line.find(' ')));
  }
  ASSERT_GE(formats.size(), 9u);
  struct Moment {
    const char* name;
    std::size_t words;  // the stop is sent once this many words were written; 0: at the start
    int times;
  } moments[] = {
      {"at the start", 0, 1}, {"at the first word, sent twice", 1, 2}, {"mid-way", 300, 1}};
  for (const std::string& format : formats) {
    for (const Moment& moment : moments) {
      SCOPED_TRACE(format + ", " + moment.name);
      const std::string file = path("stopped." + format);
      ChildOptions options = quiet();
      options.interruptAtStart = moment.words == 0;
      options.interruptTimes = moment.times;
      if (moment.words > 0) {
        options.interruptWhen = [&moment](const std::string& out) {
          return eventsNamed(out, "willSpeakWord").size() >= moment.words;
        };
      }
      const ChildResult result = say({"--events", "-o", file, "-f", text}, options);
      EXPECT_EQ(result.exitCode, 130) << result.err;
      EXPECT_NE(result.err.find("stopped; wrote what was spoken to " + file), std::string::npos)
          << result.err;
      const auto finish = eventsNamed(result.out, "didFinishSpeaking");
      EXPECT_EQ(finish.size(), 1u) << result.out;
      const double spoken = finish.empty() ? -1 : jsonDouble(finish.back(), "audio");
      const double read = format == "raw" ? static_cast<double>(fs::file_size(file)) / 2 / 22050
                                          : sndfileDuration(file);
      const double outside = outsideDuration(file, format);
      // MP3 pads to a whole frame and adds the encoder's delay; a file of nothing spoken may
      // hold one silent frame.
      const double tolerance = format == "mp3" ? 0.1 : 0.01;
      EXPECT_NEAR(read, spoken, tolerance) << "libsndfile";
      EXPECT_NEAR(outside, spoken, tolerance) << "another program";
      if (moment.words == 0) {
        EXPECT_LT(spoken, 0.01);
      } else {
        EXPECT_GT(spoken, 0.0);
      }
      fs::remove(file);
      EXPECT_EQ(entries(), std::vector<std::string>{"long.txt"});
    }
  }
}

// Limits of the user's processes, of descriptors and of memory: zqv-say never aborts. A render
// that fewer threads and workers can make is made, whole; one that cannot be made fails with
// status 2 and a message that says what could not be done, not only the system's reason. The
// limit of processes is set on a user id of its own (root is not held to it), with nothing else
// running; sixteen workers are asked for, as on a machine of sixteen cores. (Before: status 134
// from std::thread's exception under 12 processes or 200 MB of address space, "cannot start the
// speech engine worker ...: Too many open files" under 24 descriptors, and "zqv-say: Resource
// temporarily unavailable" alone under one process.)
TEST_F(ZqvSay, LimitsOfProcessesDescriptorsAndMemoryNeverAbort) {
  // Sentences of one word: many pieces, each synthesised ahead on a worker of its own.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += (i % 3 == 0 ? "Yes. " : i % 3 == 1 ? "No. " : "Later. ");
  const std::string textFile = writeFile("short.txt", text);
  const bool root = geteuid() == 0;
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  enum Outcome { kMade, kFails, kEither };  // kFails: status 2
  struct Case {
    const char* name;
    int resource;
    rlim_t value;
    Outcome outcome;
    const char* says;  // on failure
  } cases[] = {
      {"one process", RLIMIT_NPROC, 1, kFails,
       "the speech synthesizer is not available: cannot start the speech engine thread: "},
      {"12 processes", RLIMIT_NPROC, 12, kMade, nullptr},
      {"20 processes", RLIMIT_NPROC, 20, kMade, nullptr},
      {"24 descriptors", RLIMIT_NOFILE, 24, kMade, nullptr},
      {"40 descriptors", RLIMIT_NOFILE, 40, kMade, nullptr},
      {"200 MB of address space", RLIMIT_AS, rlim_t(200) << 20, kMade, nullptr},
      // Memory itself may run out: the render may then fail, saying so.
      {"60 MB of address space", RLIMIT_AS, rlim_t(60) << 20, kEither, "zqv-say: "},
  };
  // The system's reasons that a limit gives, which are never a whole message on their own.
  const std::vector<std::string> bare = {std::strerror(EAGAIN), std::strerror(EMFILE),
                                         std::strerror(ENOMEM), "std::bad_alloc"};
  uid_t user = 62000 + uid_t(getpid() % 1000) * 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.resource == RLIMIT_NPROC && !root) continue;  // needs a user id of its own
    // The address sanitizer maps terabytes of shadow memory, which no limit of address space
    // leaves room for; its leak check at exit needs a thread of its own, which a limit of
    // processes may refuse.
    if (kAddressSanitizer && c.resource == RLIMIT_AS) continue;
    // Nor do the descriptor limits suit the sanitizer builds: the check of an object's dynamic
    // type reads the type's table only after it has tried the memory through a pipe, and with
    // every descriptor taken it finds no pipe and reports the object as having an invalid vptr
    // ("memory cannot be printed", about once in sixteen renders run side by side at 40
    // descriptors). The descriptor cases stay in the other builds.
    if (kAddressSanitizer && c.resource == RLIMIT_NOFILE) continue;
    const std::string file = path("limited.wav");
    ChildOptions options = quiet();
    options.environment["ZQV_ENGINE_WORKERS"] = "16";
    if (kAddressSanitizer && c.resource == RLIMIT_NPROC) {
      options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
    }
    const uid_t id = user++;
    options.beforeExec = [&c, id, root] {
      if (root && c.resource == RLIMIT_NPROC && (setgid(id) != 0 || setuid(id) != 0)) _exit(97);
      const rlimit limit{c.value, c.value};
      if (setrlimit(c.resource, &limit) != 0) _exit(96);
    };
    const ChildResult result = say({"-o", file, "-f", textFile}, options);
    EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << result.err;
    for (const std::string& line : lines(result.err)) {
      for (const std::string& reason : bare) EXPECT_NE(line, "zqv-say: " + reason);
    }
    if (c.outcome == kMade || (c.outcome == kEither && result.exitCode == 0)) {
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_NE(result.err.find("zqv-say: wrote " + file), std::string::npos) << result.err;
      EXPECT_GT(sndfileDuration(file), 1000.0);
    } else {
      EXPECT_EQ(result.exitCode, 2) << result.err;
      EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
      EXPECT_FALSE(fs::exists(file));
    }
    fs::remove(file);
  }
}

// A FIFO without a reader: the render waits for one, saying so, and Ctrl-C ends the wait
// quietly, the FIFO left as it was; once a reader comes, it gets the whole render.
TEST_F(ZqvSay, AFifoWithoutAReaderWaitsForOne) {
  ASSERT_EQ(mkfifo(path("speech.wav").c_str(), 0600), 0);
  const std::string start = "ZQV_AUDIO_SINK=null '" + kProgram +
                            "' -o speech.wav 'Hello to a reader.' 2>said & pid=$!; "
                            "for i in $(seq 300); do grep -q waiting said && break; sleep 0.1; "
                            "done; ";
  const ChildResult stopped = runChild(
      "/bin/bash",
      {"-c", "cd '" + dir_.string() + "' || exit 98; " + start + "kill -INT $pid; wait $pid"});
  EXPECT_EQ(stopped.exitCode, 130);
  std::ifstream in(path("said"));
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said, "zqv-say: waiting for a reader of speech.wav\n");
  const ChildResult read =
      runChild("/bin/bash", {"-c", "cd '" + dir_.string() + "' || exit 98; " + start +
                                       "cat speech.wav >got.wav; wait $pid"});
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_GT(sndfileDuration(path("got.wav")), 0.5);
  struct stat status {};
  ASSERT_EQ(lstat(path("speech.wav").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(entries(), (std::vector<std::string>{"got.wav", "said", "speech.wav"}));
}

// Sixteen zqv-say processes render to one name at once: every one succeeds, one complete file
// wins, and nothing else is left in the folder.
TEST_F(ZqvSay, SixteenRendersToOneNameLeaveOneCompleteFile) {
  const std::string z = "cd '" + dir_.string() + "' || exit 98; for i in $(seq 16); do " +
                        "ZQV_AUDIO_SINK=null '" + kProgram +
                        "' -o same.flac \"Render number $i of sixteen, to one name.\" "
                        "2>>said & done; failed=0; for job in $(jobs -p); do wait $job || "
                        "failed=$((failed + 1)); done; exit $failed";
  const ChildResult result = runChild("/bin/bash", {"-c", z});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::ifstream in(path("said"));
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t wrote = 0;
  for (const auto& line : lines(said))
    wrote += line.rfind("zqv-say: wrote same.flac (FLAC, ", 0) == 0;
  EXPECT_EQ(wrote, 16u) << said;
  EXPECT_EQ(entries(), (std::vector<std::string>{"said", "same.flac"}));
  // Complete: the samples read to its end are as many as its header says.
  EXPECT_GT(soxDuration(path("same.flac")), 1.0);
  EXPECT_NEAR(sndfileDuration(path("same.flac")), soxDuration(path("same.flac")), 0.001);
  EXPECT_GT(soxRms(path("same.flac")), 0.001);
}

// SIGKILL at any moment of a render over an existing file: the old file stays as it was and
// nothing else is left in the folder.
TEST_F(ZqvSay, SigkillLeavesNoExtraEntries) {
  const std::string text = writeFile("long.txt", longText(400));
  writeFile("old.wav", "the old file");
  for (int words : {1, 20, 200}) {
    ChildOptions options = quiet();
    options.interruptSignal = SIGKILL;
    options.interruptWhen = [words](const std::string& out) {
      return eventsNamed(out, "willSpeakWord").size() >= static_cast<std::size_t>(words);
    };
    const ChildResult result = say({"--events", "-o", path("old.wav"), "-f", text}, options);
    EXPECT_EQ(result.exitCode, 128 + SIGKILL) << words;
    EXPECT_EQ(entries(), (std::vector<std::string>{"long.txt", "old.wav"})) << words;
    std::ifstream in(path("old.wav"));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "the old file");
  }
}

TEST_F(ZqvSay, CtrlCWhileSpeakingAloudStopsAtOnce) {
  ChildOptions options = quiet();
  options.interruptWhen = [](const std::string& out) {
    return !eventsNamed(out, "willSpeakWord").empty();
  };
  const auto start = std::chrono::steady_clock::now();
  const ChildResult result =
      say({"--events", "--subtitles", path("heard.srt"), longText(20)}, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result.exitCode, 130) << result.err;
  EXPECT_LT(seconds, 20.0);  // the text would take over two minutes
  const auto finish = eventsNamed(result.out, "didFinishSpeaking");
  ASSERT_EQ(finish.size(), 1u);
  // The captions hold what was heard, to where it stopped.
  const std::vector<Cue> cues = cuesOf(path("heard.srt"));
  ASSERT_FALSE(cues.empty());
  EXPECT_EQ(cues.front().text.rfind("This", 0), 0u) << cues.front().text;
  EXPECT_NEAR(cues.back().end, jsonDouble(finish[0], "audio"), 0.002);
  EXPECT_LT(cues.back().end, 60.0);
}

TEST_F(ZqvSay, HelpAndVersion) {
  const ChildResult help = say({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* expected : {"Usage: zqv-say", "--file-format", "--events", "Exit status"}) {
    EXPECT_NE(help.out.find(expected), std::string::npos) << expected;
  }
  const ChildResult version = say({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("zqv-say ", 0), 0u);
}

}  // namespace
