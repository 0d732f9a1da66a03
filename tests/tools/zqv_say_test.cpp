// zqv-say as a user runs it: the real program in a child process, with the real plug-in,
// engine and files. Sound is sent to the null sink wherever it is not the point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "tests/platform/engine/audio/AudioTestSupport.h"
#include "tests/support/SoundFiles.h"

namespace {

namespace fs = std::filesystem;
using zqvtest::ChildOptions;
using zqvtest::ChildResult;
using zqvtest::runChild;

// The build directory is fixed at compile time, so the tests run the program of their own build
// tree and need it built first.
const std::string kProgram = std::string(ZQV_BUILD_DIR) + "/bin/zqv-say";

// Tests that need input, a signal or a stop condition take this value and add to it, so the sink
// setting stays in place.
ChildOptions quiet() {
  ChildOptions options;
  options.environment["ZQV_AUDIO_SINK"] = "null";
  return options;
}

// The default argument is evaluated anew on each call, so one call's options cannot leak into
// another. A caller that passes its own options replaces the whole set, sink included, and
// therefore has to choose ZQV_AUDIO_SINK itself.
ChildResult say(const std::vector<std::string>& arguments, ChildOptions options = quiet()) {
  return runChild(kProgram, arguments, options);
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty directory of its
// own. Inputs and outputs both go there, which lets a test compare entries() with an exact list
// and so catch partial or temporary files left behind.
class ZqvSay : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // and not a constant. Afterwards the same string holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "zqv-say-test-XXXXXX").string();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test writes files
    // relative to an empty dir_.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Lists the names directly inside the test directory, without descending into folders. They are
  // sorted because directory_iterator gives no fixed order, so expected lists have to be written
  // in sorted order too.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is handed to a child process. Binary mode keeps the bytes as given, and
  // an existing file of that name is replaced.
  std::string writeFile(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

  fs::path dir_;
};

// What a shell command prints on standard output and standard error together.
std::string shell(const std::string& command) {
  // A pipe that cannot be opened gives an empty string, which then fails the caller's search for
  // expected text.
  std::string out;
  // The redirection is added at the end of the command text, so in a list such as "a; b" it covers
  // b alone. Callers that need the error output of an earlier command put the list in parentheses
  // or inside bash -c.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // The exit status is dropped here. Commands whose status matters print it themselves, as in
  // "echo status=$?", and the test looks for that text.
  pclose(pipe);
  return out;
}

// The duration sox reads from the file's header, in seconds (negative when it cannot).
// Warnings that sox prints on standard error come before it; the duration is its own line.
double soxDuration(const std::string& file) {
  std::istringstream out(shell("sox --i -D '" + file + "'"));
  for (std::string line; std::getline(out, line);) {
    char* end = nullptr;
    const double seconds = std::strtod(line.c_str(), &end);
    // The line counts only if strtod used all of it. "1.25" ends at the terminator and is
    // accepted, a warning that starts with a word converts nothing, and an empty line leaves end
    // at the start, so both of those are passed over.
    if (end != line.c_str() && *end == '\0') return seconds;
  }
  return -1;
}

// The RMS amplitude that `sox FILE -n stat` measures over the whole file.
double soxRms(const std::string& file) {
  // sox prints its statistics on standard error, so this relies on shell() merging the two
  // streams. The text is kept in a named variable because the match holds iterators into it.
  const std::string out = shell("sox '" + file + "' -n stat");
  std::smatch match;
  // The word "amplitude" is part of the pattern because the same report also has an RMS line for
  // the delta. Missing text gives -1, which fails the checks that ask for audible sound.
  if (!std::regex_search(out, match, std::regex(R"(RMS\s+amplitude:\s+([0-9.eE+-]+))"))) return -1;
  return std::stod(match[1]);
}

// The RMS amplitude of all samples, read through libsndfile (negative when it cannot).
double sndfileRms(const std::string& file) {
  const zqv::test::SoundFile read = zqv::test::readSoundFile(file);
  return read.opened ? read.rms() : -1;
}

// Gives -1 for a file that does not open or has no positive sample rate, so a lower bound such as
// 0.5 seconds fails on a broken file instead of passing by accident.
double sndfileDuration(const std::string& file) {
  const zqv::test::SoundFile read = zqv::test::readSoundFile(file);
  return read.opened && read.sampleRate > 0 ? read.seconds() : -1;
}

// A final newline does not add an empty last element: "a\nb\n" gives two lines, so back() is the
// last line printed. Empty lines in the middle are kept as empty strings.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The value of a string field in one JSON object line, with the escapes the program writes
// turned back into their characters.
std::string jsonField(const std::string& line, const std::string& field) {
  // The key includes the colon and the opening quote, so only a string value written without
  // spaces is found, at its first occurrence. An absent field and an empty one both come back as
  // an empty string.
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

// Reads the digits that follow the colon and stops at the first other character. An absent field
// gives -1, which is below each valid position and so fails the checks that use it.
long jsonNumber(const std::string& line, const std::string& field) {
  const std::string key = "\"" + field + "\":";
  const auto at = line.find(key);
  return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + key.size(), nullptr, 10);
}

// Matches the event name with its closing quote, so a longer name that begins the same way is not
// counted. The stop conditions also call this on output that is still arriving, where a line
// counts as soon as its name has come through.
std::vector<std::string> eventsNamed(const std::string& out, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& line : lines(out)) {
    if (line.find("\"event\":\"" + name + "\"") != std::string::npos) found.push_back(line);
  }
  return found;
}

// Events keep the order in which they were printed, so comparing the result with a list checks
// order, repeats and omissions at once.
std::vector<std::string> words(const std::string& out) {
  std::vector<std::string> result;
  for (const auto& line : eventsNamed(out, "willSpeakWord"))
    result.push_back(jsonField(line, "word"));
  return result;
}

// Each sentence has 20 words, counting its number, so longText(20) is 400 words on a single line.
// The running number keeps the sentences distinct.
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
  // Most cases name this output file although they must fail, so that an argument wrongly accepted
  // would leave a file for the entries() check at the end to find.
  const std::string out = path("out.wav");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The rows pair arguments with a fragment of the message, not the whole text. "12abc" checks
  // that a number with trailing letters is not cut down to 12, and "nan" needs its own row because
  // it compares false with both ends of a range.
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
    // Each usage error must also point the user to the help text, whatever its own message says.
    EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(ZqvSay, UnknownVoiceSaysSoAndHowToListVoices) {
  const ChildResult result = say({"-v", "No Such Voice", "-o", path("out.wav"), "hello"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("unknown voice 'No Such Voice'"), std::string::npos) << result.err;
  // The hint has to show the question mark in quotes, since a shell could otherwise expand it as a
  // file name pattern.
  EXPECT_NE(result.err.find("-v '?'"), std::string::npos) << result.err;
  EXPECT_TRUE(entries().empty());
}

TEST_F(ZqvSay, UnreadableOrInvalidInputExitsOneAndWritesNothing) {
  const ChildResult missing = say({"-f", path("missing.txt"), "-o", path("out.wav")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("cannot read " + path("missing.txt")), std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;

  // A directory exists, and on Linux it can even be opened for reading, with the failure coming
  // only at the read. It therefore tests a different path from the missing file above.
  const ChildResult folder = say({"-f", dir_.string(), "-o", path("out.wav")});
  EXPECT_EQ(folder.exitCode, 1) << folder.err;
  EXPECT_NE(folder.err.find("cannot read"), std::string::npos) << folder.err;

  // These are Latin-1 bytes. In UTF-8, E9 opens a three-byte sequence and must be followed by
  // continuation bytes, but a space comes next, so the text is invalid. The space and the letter m
  // also end the two hex escapes in the source.
  const std::string latin1 = writeFile("latin1.txt", "caf\xE9 cr\xE8me");
  const ChildResult notUtf8 = say({"-f", latin1, "-o", path("out.wav")});
  EXPECT_EQ(notUtf8.exitCode, 1);
  EXPECT_NE(notUtf8.err.find("not UTF-8"), std::string::npos) << notUtf8.err;

  EXPECT_FALSE(fs::exists(path("out.wav")));
}

TEST_F(ZqvSay, UnwritableOutputExitsTwoAndLeavesNothing) {
  writeFile("plain", "x");
  // Three different obstacles: a parent folder that does not exist, a parent that is an ordinary
  // file, and a target that is itself a directory. Status 2 sets these apart from the status 1 of
  // bad arguments.
  const std::string targets[] = {path("missing/out.wav"), path("plain/out.wav"), dir_.string()};
  for (const auto& target : targets) {
    const ChildResult result = say({"-o", target, "hello there"});
    EXPECT_EQ(result.exitCode, 2) << target << "\n" << result.err;
    EXPECT_NE(result.err.find("cannot write " + target), std::string::npos) << result.err;
  }
  // The plain file made above is the only entry, which also shows that the missing parent folder
  // was not created on the way.
  EXPECT_EQ(entries(), std::vector<std::string>{"plain"});
}

// ---- Rendering ----------------------------------------------------------------------------------

TEST_F(ZqvSay, RendersEveryFormatThatSoxReadsBack) {
  // Debian's sox has no Opus reader, so that file is read back through libsndfile.
  const char* extensions[] = {"aiff", "wav", "flac", "ogg", "opus", "caf", "mp3", "au"};
  // Runs parallel to the extensions above: index i pairs "ogg" with "Ogg Vorbis", for example. A
  // new format needs an entry at the same place in both arrays.
  const char* descriptions[] = {"AIFF",     "WAV", "FLAC", "Ogg Vorbis",
                                "Ogg Opus", "CAF", "MP3",  "Sun AU"};
  for (std::size_t i = 0; i < std::size(extensions); ++i) {
    const char* extension = extensions[i];
    // MP3 is read back through libsndfile too, so only the other six formats go through sox.
    const bool sox = std::string(extension) != "opus" && std::string(extension) != "mp3";
    // The name has spaces and a non-ASCII letter, so each format also checks that such a path
    // survives argument handling, file creation and the closing message.
    const std::string file = path(std::string("out dir é.") + extension);
    const ChildResult result = say({"-o", file, "Hello world. This is a test of the render."});
    ASSERT_EQ(result.exitCode, 0) << extension << "\n" << result.err;
    // The closing line names the file, the length of the audio and the speed.
    EXPECT_NE(result.err.find("wrote " + file), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(std::string("(") + descriptions[i] + ", "), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(" s of audio"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("times real time"), std::string::npos) << result.err;
    // Both measures return a negative number when the file cannot be read, so these lower bounds
    // check readability as well as length and loudness.
    EXPECT_GT(sox ? soxDuration(file) : sndfileDuration(file), 0.5) << extension;
    EXPECT_GT(sox ? soxRms(file) : sndfileRms(file), 0.001) << extension;
  }
  EXPECT_EQ(entries().size(), std::size(extensions));  // no temporary file is left beside them
}

// An extension that names another format than --file-format is refused, whichever the formats.
TEST_F(ZqvSay, FileFormatThatContradictsTheExtensionIsRefused) {
  // Ogg Vorbis against Opus is among the pairs because both use the Ogg container, yet they still
  // count as different formats. "aif" shows that the short spelling is recognised as an extension
  // as well.
  const std::pair<const char*, const char*> cases[] = {
      {"out.wav", "flac"}, {"out.mp3", "wav"},  {"out.ogg", "opus"},
      {"out.raw", "au"},   {"out.caf", "aiff"}, {"out.aif", "mp3"},
  };
  for (const auto& [name, format] : cases) {
    const ChildResult result =
        say({"-o", path(name), std::string("--file-format=") + format, "hi"});
    EXPECT_EQ(result.exitCode, 1) << name;
    EXPECT_NE(result.err.find("contradicts the extension of " + std::string(name)),
              std::string::npos)
        << result.err;
  }
  EXPECT_TRUE(entries().empty());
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
    // The libsndfile container code. It is compared after masking with SF_FORMAT_TYPEMASK, so the
    // sample encoding inside the container is not checked here.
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
    // sf_open needs a path, so the captured bytes are written to a file first. Its name has no
    // extension, which leaves libsndfile only the content to recognise the format by, and each
    // round replaces the previous file.
    const std::string file = writeFile("piped", result.out);
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(handle, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples(4096);
    sf_count_t frames = 0;
    // The frames are counted by reading to the end, because a header written to a pipe cannot be
    // completed with the final length afterwards. The buffer has room for 4096 frames of one
    // channel, so the loop depends on the output being mono.
    for (sf_count_t n; (n = sf_readf_float(handle, samples.data(), 4096)) > 0;) frames += n;
    sf_close(handle);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_GT(static_cast<double>(frames) / info.samplerate, 0.5);
  }
  // A refused format must leave standard output empty, so that nothing reaches the program at the
  // other end of a pipe. The message has to name the formats that would work.
  const ChildResult seeking = say({"-o", "-", "--file-format=aiff", "hi"});
  EXPECT_EQ(seeking.exitCode, 1);
  EXPECT_TRUE(seeking.out.empty());
  EXPECT_NE(seeking.err.find("AIFF cannot be written to standard output"), std::string::npos)
      << seeking.err;
  EXPECT_NE(seeking.err.find("wav, flac, ogg, opus, au, raw"), std::string::npos) << seeking.err;
  // Events are also written to standard output, so together with the audio they would mix two
  // streams in one; the combination is refused.
  const ChildResult events = say({"-o", "-", "--events", "hi"});
  EXPECT_EQ(events.exitCode, 1);
}

// --subtitles writes captions beside the render: SubRip here, one cue a sentence.
TEST_F(ZqvSay, SubtitlesComeWithTheRender) {
  const ChildResult result = say({"-o", path("talk.wav"), "--subtitles", path("talk.srt"),
                                  "One sentence here. And another one there."});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::ifstream in(path("talk.srt"));
  std::string captions((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rfind with position 0 tests whether the text starts this way. A SubRip cue is a number, a line
  // of times and the text, so this asks for cue 1 to begin within the first second.
  EXPECT_EQ(captions.rfind("1\n00:00:00,", 0), 0u) << captions;
  EXPECT_NE(captions.find("\nOne sentence here.\n"), std::string::npos) << captions;
  EXPECT_NE(captions.find("\n2\n"), std::string::npos) << captions;
  EXPECT_NE(captions.find("\nAnd another one there.\n"), std::string::npos) << captions;
  // Captions without an output file, and captions with an extension that names no caption format,
  // are both usage errors. The list of entries that follows shows that neither run left its sound
  // file behind.
  EXPECT_EQ(say({"--subtitles", path("x.vtt"), "hi"}).exitCode, 1);
  EXPECT_EQ(say({"-o", path("x.wav"), "--subtitles", path("x.txt"), "hi"}).exitCode, 1);
  EXPECT_EQ(entries(), (std::vector<std::string>{"talk.srt", "talk.wav"}));
}

// Every data format asked for is what sox reads back: rate, sample type and channels.
TEST_F(ZqvSay, DataFormatsAreWrittenAsAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int rate;
    const char* encoding;  // as sox --i names it
    // Zero means that no sample size is checked, as for Vorbis, which is lossy and stores no fixed
    // number of bits per sample.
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
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.options;
    // The output and the text are added after the format options of the case. The cases write the
    // channel count both as "--channels 2" and as "--channels=2", so both ways of giving a value
    // are used.
    arguments.insert(arguments.end(), {"-o", path(c.name), "Every format, read back."});
    const ChildResult result = say(arguments);
    ASSERT_EQ(result.exitCode, 0) << c.name << "\n" << result.err;
    const std::string info = shell("sox --i '" + path(c.name) + "'");
    // The spaces before the colon copy the column layout that sox prints, so the search depends on
    // that padding.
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
  // Combinations a format cannot hold are refused before anything is spoken.
  const std::vector<std::string> impossible[] = {
      {"--data-format=F32", "-o", path("x.flac")},    {"--data-format=I16", "-o", path("x.ogg")},
      {"--data-format=@22050", "-o", path("x.opus")}, {"--quality=0.5", "-o", path("x.wav")},
      {"--bit-rate=64000", "-o", path("x.ogg")},      {"--channels=3", "-o", path("x.wav")},
      {"--data-format=LEI12", "-o", path("x.wav")},   {"--data-format=LEI16"},
  };
  // Each list is copied because the text to speak is appended to it, and the array itself is
  // constant.
  for (std::vector<std::string> arguments : impossible) {
    arguments.push_back("hi");
    const ChildResult result = say(arguments);
    EXPECT_EQ(result.exitCode, 1) << arguments[0] << "\n" << result.err;
    EXPECT_FALSE(result.err.empty());
  }
  // One file for each successful case and nothing more, so the refused combinations created no
  // file.
  EXPECT_EQ(entries().size(), std::size(cases));
}

TEST_F(ZqvSay, FileFormatWinsOverANameWithoutAFormatExtension) {
  const std::string file = path("notice");
  const ChildResult result = say({"-o", file, "--file-format=wav", "The build is done."});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"notice"});
  EXPECT_GT(sndfileDuration(file), 0.3);
  // The name says nothing about the format, so the first bytes are checked as well: a WAV file
  // begins with the four characters RIFF.
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  EXPECT_EQ(std::string(magic, 4), "RIFF");
}

TEST_F(ZqvSay, RateChangesTheLengthOfTheRender) {
  const std::string text = "The quick brown fox jumps over the lazy dog, twice in a row.";
  ASSERT_EQ(say({"-r", "120", "-o", path("slow.wav"), text}).exitCode, 0);
  ASSERT_EQ(say({"-r", "360", "-o", path("fast.wav"), text}).exitCode, 0);
  // 360 words a minute is three times 120, but pauses need not shrink in proportion, so the test
  // asks only for a factor of 1.8.
  EXPECT_GT(sndfileDuration(path("slow.wav")), 1.8 * sndfileDuration(path("fast.wav")));
}

TEST_F(ZqvSay, ZeroVolumeRendersSilence) {
  ASSERT_EQ(say({"--volume", "0", "-o", path("quiet.wav"), "Nothing to hear."}).exitCode, 0);
  // The length is checked before the loudness, so that an empty file cannot pass for silence: the
  // speech must take its time and merely be inaudible.
  EXPECT_GT(soxDuration(path("quiet.wav")), 0.3);
  EXPECT_LT(soxRms(path("quiet.wav")), 0.0001);
}

// ---- Input --------------------------------------------------------------------------------------

TEST_F(ZqvSay, ReadsEveryLineOfStandardInputAndOfTheInputFile) {
  const std::string text = "first line\nsecond line\n\nlast line\n";
  // The empty line in the input adds no word and does not end the reading, since "last" comes
  // after it. The same six words are expected from all three routes: plain standard input, "-f -"
  // and a named file.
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
  // Starting at -1 lets the first word sit at position 0. A missing Position is also read as -1,
  // so it fails the comparison instead of going unnoticed.
  long lastPosition = -1;
  for (const auto& line : lines(result.out)) {
    // Checked first and fatally, because the two steps below rely on it: back() needs a line that
    // is not empty, and the time is read at a fixed offset.
    ASSERT_EQ(line.rfind("{\"t\":", 0), 0u) << line;
    ASSERT_EQ(line.back(), '}') << line;
    // The prefix {"t": is five characters long, so the number starts at offset 5.
    const double t = std::strtod(line.c_str() + 5, nullptr);
    EXPECT_GE(t, last) << line;
    last = t;
    if (line.find("willSpeakWord") != std::string::npos) {
      EXPECT_GT(jsonNumber(line, "Position"), lastPosition) << line;
      lastPosition = jsonNumber(line, "Position");
    }
  }
  EXPECT_FALSE(eventsNamed(result.out, "willSpeakPhoneme").empty());
  const auto sync = eventsNamed(result.out, "didEncounterSyncMessage");
  ASSERT_EQ(sync.size(), 1u) << result.out;
  const auto finish = eventsNamed(result.out, "didFinishSpeaking");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(lines(result.out).back(), finish[0]);
  EXPECT_NE(finish[0].find("\"finishedSpeaking\":true"), std::string::npos);
}

TEST_F(ZqvSay, AnUnreadableEmbeddedCommandIsReportedAndTheRestSpoken) {
  // "Before " is seven characters long, so the opening brackets are at index 7, counting from 0.
  // That number is expected both in the event and in the plain message below.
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
  // The child's output is captured and is no terminal, so the text must come out once, unchanged
  // and with a newline added. The emoji shows that multi-byte characters pass through whole.
  const std::string text = "Plain words, \xF0\x9F\x98\x80 and more.";
  const ChildResult result = say({"-i", "-o", path("i.wav"), text});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, text + "\n");
}

TEST_F(ZqvSay, SpeaksAloudUntilFinished) {
  const ChildResult result = say({"--events", "Short and sweet."});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(words(result.out), (std::vector<std::string>{"Short", "and", "sweet"}));
  // Spoken aloud, events come at the pace of speech: the last word is well after the first.
  const auto wordLines = eventsNamed(result.out, "willSpeakWord");
  // A fatal check, since the next statement reads the third element.
  ASSERT_EQ(wordLines.size(), 3u);
  EXPECT_GT(std::strtod(wordLines[2].c_str() + 5, nullptr) -
                std::strtod(wordLines[0].c_str() + 5, nullptr),
            0.2);
}

// ---- The sound server ------------------------------------------------------------------------

// Speaking aloud for a person without a sound server would play on the silent sink: that is
// done only when asked for.
TEST_F(ZqvSay, WithoutASoundServerSpeakingAloudSaysHowToGetOne) {
  ChildOptions options;
  options.environment["ZQV_AUDIO_SINK"] = "";
  // No socket can exist under this path, so the result does not depend on a sound server that
  // happens to run on the machine.
  options.environment["PULSE_SERVER"] = "unix:/nonexistent/zqv-say-test/native";
  const ChildResult result = say({"Hello."}, options);
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_NE(result.err.find("no sound server answers"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("ZQV_AUDIO_SINK=null"), std::string::npos) << result.err;
  // Only the sink changes while the unreachable server address stays, so the success that follows
  // comes from asking for the null sink.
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
  // Bounds the run, because the behaviour under test is that the program does not hang once its
  // server is gone.
  options.timeout = std::chrono::seconds(60);
  // The default value means that the server has not been killed yet. The condition below uses it
  // to act only once, and the test checks it afterwards to be sure that the kill took place.
  std::chrono::steady_clock::time_point killed;
  // The stop condition serves as a hook on the output here. At the third word event it kills the
  // server, and it always returns false, so the program itself is never interrupted and has to
  // notice the loss on its own.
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
  // If speech ended before the third word, nothing was killed and the figure printed above has no
  // meaning, so the test stops here.
  ASSERT_NE(killed, std::chrono::steady_clock::time_point()) << result.out << result.err;
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_NE(result.err.find("the sound server went away"), std::string::npos) << result.err;
  const std::string stopped = "Speech stopped: ";
  const std::size_t first = result.err.find(stopped);
  EXPECT_NE(first, std::string::npos) << result.err;
  // The second search starts one character after the first hit, so it fails if the line appears
  // twice. If there was no first hit, npos + 1 wraps to 0, the search again finds nothing, and
  // only the check above reports the error.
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
  // The JSON is read line by line, with one voice to a line. Lines without an identifier, such as
  // the brackets of the list, are passed over.
  for (const auto& line : lines(json.out)) {
    if (line.find("\"Identifier\":") != std::string::npos) objects.push_back(line);
  }
  ASSERT_FALSE(objects.empty());
  // Fatal, because the loop below pairs both lists by index. The two lists must therefore have the
  // same order as well as the same length.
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
    // The text list shows identifiers without their common prefix, so the prefix is cut off by
    // length before comparing.
    const std::string shortForm =
        jsonField(objects[i], "Identifier").substr(std::string("org.zqv.speech.voice.").size());
    EXPECT_EQ(textLines[i].rfind(shortForm + " ", 0), 0u) << textLines[i];
    EXPECT_NE(textLines[i].find(" " + name + " "), std::string::npos) << textLines[i];
    EXPECT_NE(textLines[i].find(" " + language + " "), std::string::npos) << textLines[i];
    const std::string demo = jsonField(objects[i], "DemoText");
    const std::string tail = demo.empty() ? "#" : "# " + demo;
    // The sizes are compared first, since the subtraction would wrap around for a line shorter
    // than the tail. A voice without a demo text must end in a bare '#'.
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
    // Takes the first voice whose language starts with "en", so the test depends on no particular
    // voice being installed, only on there being an English one.
    if (jsonField(line, "Language").rfind("en", 0) == 0) {
      identifier = jsonField(line, "Identifier");
      name = jsonField(line, "Name");
      break;
    }
  }
  ASSERT_FALSE(identifier.empty()) << json.out;
  auto upper = [](std::string s) {
    // The cast matters for bytes above 127: a negative char passed to toupper is undefined
    // behaviour.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // The phonemes printed for a fixed text stand in for the chosen voice. They can be compared
  // exactly and need no audio, so each spelling of the name must give the same output as the exact
  // identifier.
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
  // More than two characters means more than a single symbol and its newline.
  EXPECT_GT(hello.out.size(), 2u);
  EXPECT_EQ(hello.out.back(), '\n');
  // Two words must give two results, which rules out fixed output, and the spelling itself must
  // not appear in the phonemes.
  EXPECT_NE(hello.out, world.out);
  EXPECT_EQ(hello.out.find("hello"), std::string::npos) << hello.out;
}

// ---- Stopping -----------------------------------------------------------------------------------

TEST_F(ZqvSay, CtrlCDuringARenderLeavesAValidShorterFile) {
  const std::string file = path("long.wav");
  const int sentences = 400;  // about 7,000 words, some forty minutes of speech at 180 wpm
  ChildOptions options = quiet();
  // Waiting for 30 words ensures that some audio has been rendered before the interruption, so the
  // file has something to keep.
  options.interruptWhen = [](const std::string& out) {
    return eventsNamed(out, "willSpeakWord").size() >= 30;
  };
  const ChildResult result =
      say({"--events", "-r", "180", "-o", file, "-f", writeFile("long.txt", longText(sentences))},
          options);
  // By shell convention the status is 128 plus the signal number, and SIGINT is 2.
  EXPECT_EQ(result.exitCode, 130) << result.err;
  EXPECT_NE(result.err.find("stopped"), std::string::npos) << result.err;
  const auto finish = eventsNamed(result.out, "didFinishSpeaking");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_NE(finish[0].find("\"finishedSpeaking\":false"), std::string::npos);
  // sox takes this from the header, so the check also shows that the header was completed after
  // the interruption.
  const double seconds = soxDuration(file);
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 600.0);  // far shorter than the whole text
  EXPECT_GT(soxRms(file), 0.001);
  EXPECT_EQ(entries(), (std::vector<std::string>{"long.txt", "long.wav"}));
}

// The exit status and what is left, as a shell sees them: a reader that goes away (141, quietly,
// the file complete with what was spoken), SIGTERM (143, likewise), a full disk (2 with the
// system's reason, nothing left), and standard output that cannot be written for every option
// that writes it (2 with the reason).
TEST_F(ZqvSay, ExitStatusesSayHowARunEnded) {
  // These runs go through shell() and not say(), so the null sink has to be set in the command
  // itself.
  const std::string program = "ZQV_AUDIO_SINK=null '" + kProgram + "'";
  const std::string text = writeFile("long.txt", longText(400));
  const std::string kept = path("kept.wav");
  // The pipeline's own status would be that of head, so bash's PIPESTATUS[0] is used to get the
  // program's. The backslash keeps the dollar sign from the outer shell, which would otherwise
  // expand it before bash starts. 141 is 128 plus 13, the number of SIGPIPE.
  std::string out = shell("bash -c \"" + program + " --events -o '" + kept + "' -f '" + text +
                          "' | head -1 >/dev/null; echo status=\\${PIPESTATUS[0]}\"");
  EXPECT_NE(out.find("status=141"), std::string::npos) << out;
  EXPECT_EQ(out.find("zqv-say:"), std::string::npos) << out;  // quietly
  EXPECT_GE(sndfileDuration(kept), 0.0);  // a valid file, of whatever was spoken by then
  // The same ending with the audio itself in the pipe: head leaves after 1000 bytes, long before
  // the render is complete.
  out = shell("bash -c \"" + program + " -o - -f '" + text +
              "' | head -c 1000 >/dev/null; echo status=\\${PIPESTATUS[0]}\"");
  EXPECT_NE(out.find("status=141"), std::string::npos) << out;
  EXPECT_EQ(out.find("zqv-say:"), std::string::npos) << out;
  const std::string stopped = path("stopped.wav");
  ChildOptions terminate = quiet();
  // The stop condition works as for Ctrl-C, but another signal is sent. SIGTERM is 15, which gives
  // 143.
  terminate.interruptSignal = SIGTERM;
  terminate.interruptWhen = [](const std::string& events) {
    return eventsNamed(events, "willSpeakWord").size() >= 30;
  };
  const ChildResult terminated = say({"--events", "-o", stopped, "-f", text}, terminate);
  EXPECT_EQ(terminated.exitCode, 143) << terminated.err;
  EXPECT_NE(terminated.err.find("stopped; wrote what was spoken"), std::string::npos)
      << terminated.err;
  EXPECT_GT(soxDuration(stopped), 0.5);

  // One entry for each kind of output that goes to standard output: help, version, lists,
  // phonemes, plain text, events and audio.
  const std::vector<std::string> writers[] = {
      {"--help"},
      {"--version"},
      {"--file-format=?"},
      {"-v", "?"},
      {"--phonemes", "hello"},
      {"-i", "hello"},
      {"--events", "hello"},
      {"-o", "-", "hello"},
  };
  for (const auto& arguments : writers) {
    std::string command = program;
    // The quotes keep the shell from expanding the question mark as a file name pattern and from
    // splitting an argument.
    for (const auto& argument : arguments) command += " '" + argument + "'";
    // Writing to /dev/full fails with the error for a full disk. Only standard output goes there,
    // and the parentheses let shell() still capture the program's message on standard error along
    // with the printed status.
    out = shell("(" + command + " >/dev/full; echo status=$?)");
    EXPECT_NE(out.find("status=2"), std::string::npos) << arguments[0] << "\n" << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << arguments[0] << out;
  }

  // The rest mounts a small file system, which needs root. For other users the test ends here with
  // the checks above.
  if (geteuid() != 0) return;
  const std::string disk = path("disk");
  fs::create_directory(disk);
  // Root inside a container may still not be allowed to mount. The word is printed only if mount
  // succeeded, and without it this last part is left out.
  if (shell("mount -t tmpfs -o size=64k tmpfs '" + disk + "' && echo mounted").find("mounted") ==
      std::string::npos) {
    return;
  }
  // 64 KB is far less than the audio of 400 sentences, so the disk fills up in the middle of the
  // render.
  out = shell("(" + program + " -o '" + disk + "/full.wav' -f '" + text + "'; echo status=$?)");
  EXPECT_NE(out.find("status=2"), std::string::npos) << out;
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(disk));
  // Has to happen before TearDown, since remove_all cannot delete a mount point. The checks above
  // are non-fatal, so a failure there still reaches this line.
  shell("umount '" + disk + "'");
}

TEST_F(ZqvSay, CtrlCWhileSpeakingAloudStopsAtOnce) {
  ChildOptions options = quiet();
  options.interruptWhen = [](const std::string& out) {
    return !eventsNamed(out, "willSpeakWord").empty();
  };
  // The clock starts before the child does, so the limit below covers start-up, the first word and
  // the stop together.
  const auto start = std::chrono::steady_clock::now();
  const ChildResult result = say({"--events", longText(20)}, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result.exitCode, 130) << result.err;
  EXPECT_LT(seconds, 20.0);  // the text would take over two minutes
  // An interrupted run still reports its end, and reports it once.
  EXPECT_EQ(eventsNamed(result.out, "didFinishSpeaking").size(), 1u);
}

TEST_F(ZqvSay, HelpAndVersion) {
  const ChildResult help = say({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* expected : {"Usage: zqv-say", "--file-format", "--events", "Exit status"}) {
    EXPECT_NE(help.out.find(expected), std::string::npos) << expected;
  }
  const ChildResult version = say({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Only the leading program name is fixed, so a change of version number does not break the test.
  EXPECT_EQ(version.out.rfind("zqv-say ", 0), 0u);
}

}  // namespace
