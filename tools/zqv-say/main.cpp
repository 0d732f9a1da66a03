// zqv-say: speaks a text aloud or renders it into an audio file, lists voices and prints
// phonemes, as a host program of the speech plug-in.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Display.h"
#include "ForeignOptions.h"
#include "Formats.h"
#include "Help.h"
#include "LauncherVariable.h"
#include "Lines.h"
#include "Messages.h"
#include "Options.h"
#include "Output.h"
#include "Session.h"
#include "Signals.h"
#include "Speaker.h"
#include "Text.h"
#include "zqv/captions.h"
#include "zqv/engine_worker/start.h"
#include "zqv/host/PluginFolder.h"
#include "zqv/host/Runtime.h"
#include "zqv/sound_server.h"
#include "zqv/speech_engine.h"
#include "zqv/speech_engine_worker.h"
#include "zqv/speech_events.h"

namespace zqvsay {
namespace {

using zqv::host::Object;
using zqv::host::Runtime;
using zqv::host::Value;

// Whether standard output was closed when zqv-say started (see holdClosedStandardStreams).
bool gStandardOutputClosed = false;

// A standard stream that the caller closed is held by /dev/null opened the other way round, so
// that no file opened later (a plug-in, a pipe to an engine worker, a socket to the sound
// server) takes its number and receives what was meant for the stream, while every use of it
// still fails with "Bad file descriptor".
void holdClosedStandardStreams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) gStandardOutputClosed = true;
    const int held = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

// The engine worker that zqv-say's launcher started (Launcher.cpp), taken out of the environment;
// nothing when it started none, or when the variable names no running child of this process
// with a socket.
std::optional<zqv::engine::worker::StartedWorker> workerFromLauncher() {
  const char* value = std::getenv(kWorkerVariable);
  if (value == nullptr) return std::nullopt;
  int pid = 0;
  int fd = -1;
  int data = -1;
  int fork = -1;
  char more = 0;
  const bool parsed = std::sscanf(value, "%d,%d,%d,%d%c", &pid, &fd, &data, &fork, &more) == 4 &&
                      pid > 0 && fd > 2 && data > 2 && fork > 2 && fd != data && fork != fd &&
                      fork != data;
  unsetenv(kWorkerVariable);
  auto socket = [](int descriptor) {
    struct stat st {};
    return fstat(descriptor, &st) == 0 && S_ISSOCK(st.st_mode);
  };
  if (!parsed || !socket(fd) || !socket(data) || !socket(fork)) return std::nullopt;
  const pid_t state = waitpid(pid, nullptr, WNOHANG);
  if (state != 0) {
    // A worker that has ended already is started again, and its failure reported, by speech.
    if (state == pid) {
      close(fd);
      close(data);
      close(fork);
    }
    return std::nullopt;
  }
  for (int descriptor : {fd, data, fork}) fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  return zqv::engine::worker::StartedWorker{pid, fd, data, fork, -1};
}

// Reads all of a stream; false when it could not be read to its end. The text takes no more
// memory than it needs: a file's size is known before, and a stream's text is made to fit after.
bool readAll(std::FILE* file, std::string* text) {
  struct stat status {};
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    text->reserve(static_cast<std::size_t>(status.st_size));
  }
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    text->append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (text->capacity() > text->size() + text->size() / 8) text->shrink_to_fit();
  return !std::ferror(file);
}

// The text to speak: the arguments, else the -f file, else all of standard input.
zqv::StatusOr<std::string> readText(const Options& options) {
  std::string text;
  if (!options.textArguments.empty()) {
    for (std::size_t i = 0; i < options.textArguments.size(); ++i) {
      if (i) text += ' ';
      text += options.textArguments[i];
    }
    return text;
  }
  if (options.inputFile && *options.inputFile != "-") {
    std::FILE* file = std::fopen(options.inputFile->c_str(), "rb");
    if (!file) {
      return zqv::Status::fromErrno(
          errno, "cannot read " + *options.inputFile + ": " + std::strerror(errno));
    }
    const bool ok = readAll(file, &text);
    const int readError = errno;
    std::fclose(file);
    if (!ok) {
      return zqv::Status::fromErrno(
          readError, "cannot read " + *options.inputFile + ": " + std::strerror(readError));
    }
    return text;
  }
  if (!readAll(stdin, &text)) {
    return zqv::Status::fromErrno(
        errno, std::string("cannot read standard input: ") + std::strerror(errno));
  }
  return text;
}

// Whether the synthesizer reads the text as an SSML document: it begins with "<speak", after
// white space, and an XML declaration, comments or a document type declaration.
bool isSsml(const std::string& text) {
  std::size_t at = 0;
  auto skipSpace = [&] {
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string::npos) at = text.size();
  };
  auto skipPast = [&](const char* open, const char* close) {
    if (text.compare(at, std::strlen(open), open) != 0) return false;
    const auto end = text.find(close, at + std::strlen(open));
    if (end == std::string::npos) return false;
    at = end + std::strlen(close);
    return true;
  };
  skipSpace();
  if (skipPast("<?xml", "?>")) skipSpace();
  while (skipPast("<!--", "-->") || skipPast("<!DOCTYPE", ">")) skipSpace();
  return text.compare(at, 6, "<speak") == 0;
}

// Two characters that `text` does not hold, from the private use area, as UTF-8.
std::pair<std::string, std::string> absentCharacters(const std::string& text) {
  std::vector<std::string> found;
  for (char32_t c = 0xE000; c < 0xF900 && found.size() < 2; ++c) {
    const char utf8[] = {static_cast<char>(0xE0 | (c >> 12)),
                         static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (c & 0x3F)), 0};
    if (text.find(utf8) == std::string::npos) found.emplace_back(utf8);
  }
  return {found.at(0), found.at(1)};
}

// What the options ask that the synthesizer has no property for, as an embedded command block
// to speak in front of the text: the pitch and its range, on espeak-ng's scale; and for
// --literal, delimiters that the text does not hold, so that nothing in it is read as a
// command (nor, in front of an SSML document, as markup).
std::string commandPrefix(const Options& options, const std::string& text) {
  std::string commands;
  auto add = [&commands](const std::string& command) {
    commands += (commands.empty() ? "" : "; ") + command;
  };
  if (options.pitch) add("pbas " + std::to_string(*options.pitch));
  if (options.pitchRange) add("pmod " + std::to_string(*options.pitchRange));
  if (options.literal && (text.find("[[") != std::string::npos || isSsml(text))) {
    const auto [begin, end] = absentCharacters(text);
    add("dlim " + begin + " " + end);
  }
  return commands.empty() ? std::string() : "[[" + commands + "]]";
}

int listVoices(VoiceListing listing, const std::optional<std::string>& language) {
  const std::vector<std::string> identifiers = voiceIdentifiers();
  // No voice at all is no list: speech is not there.
  if (identifiers.empty()) return speechNotAvailable();
  const std::vector<std::string> shortForms = shortIdentifiers(identifiers);
  std::vector<VoiceInfo> voices;
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    auto info = voiceAttributes(identifiers[i]);
    if (!info) continue;
    info->shortIdentifier = shortForms[i];
    if (language && !speaksLanguage(*info, *language)) continue;
    voices.push_back(std::move(*info));
  }
  if (language && voices.empty()) {
    return usageError("no voice speaks '" + *language + "'; zqv-say -v '?' lists the voices");
  }
  const std::string out =
      listing == VoiceListing::kJson ? voiceListJson(voices) : voiceListText(voices);
  return writeStandardOutput(out);
}

// The lines of -a '?': each sink of the sound server, its name, its description and whether it
// is the default, then the silent sink. Without a sound server only the silent sink is there,
// and standard error says why.
int listAudioDevices() {
  const zqv::StatusOr<std::vector<zqv::audio::SoundServerSink>> listed =
      zqv::audio::soundServerSinks();
  const std::vector<zqv::audio::SoundServerSink> sinks =
      listed.ok() ? *listed : std::vector<zqv::audio::SoundServerSink>();
  std::size_t width = std::strlen("null");
  for (const auto& sink : sinks) width = std::max(width, displayWidth(sink.name));
  std::string out;
  auto line = [&out, width](const std::string& name, const std::string& description) {
    out += name + std::string(width + 2 - displayWidth(name), ' ') + description + "\n";
  };
  for (const auto& sink : sinks) {
    line(sink.name, sink.description + (sink.isDefault ? " (default)" : ""));
  }
  line("null", "silent: nothing is heard, but speech takes its time");
  if (!listed.ok()) {
    complain("no sound server answers (" + listed.status().message() +
             "); only the silent sink is there");
  }
  return writeStandardOutput(out);
}

// What goes around a text for the synthesizer: --ssml makes a text that is not a whole document
// the content of one; otherwise the commands of the options go in front. Spoken and --phonemes
// alike, so that the phonemes are those of what would be spoken.
struct Framing {
  std::string prefix;
  std::string suffix;
};

// The framing of `text`, or the usage error (and its status) when the options do not go with it.
std::optional<Framing> framing(const Options& options, const std::string& text, int* status) {
  if ((options.ssml || (isSsml(text) && !options.literal)) &&
      (options.pitch || options.pitchRange)) {
    *status = usageError(
        "-p and --pitch-range do not go with an SSML text; its <prosody pitch=\"...\"> and "
        "range=\"...\" do the same");
    return std::nullopt;
  }
  if (options.ssml && !isSsml(text)) return Framing{"<speak>", "</speak>"};
  return Framing{commandPrefix(options, text), ""};
}

// Speaks one text, to its end or to a stop.
int speakText(const Options& options, std::string text, const OutputPlan* output,
              Object& synthesizer) {
  int status = kDone;
  std::optional<Framing> framed = framing(options, text, &status);
  if (!framed) return status;
  Session session(options, std::move(text), std::move(framed->prefix), std::move(framed->suffix),
                  output);
  return session.run(synthesizer);
}

// Speaks standard input line by line (or paragraph by paragraph) as it arrives, each behind
// the one before, until its end.
int speakLines(const Options& options, Object& synthesizer) {
  LineReader reader(stdin, options.paragraphs);
  if (const std::string error = reader.startError(); !error.empty()) {
    complain(error);
    return kFailed;
  }
  std::size_t offset = 0;
  while (std::optional<std::string> line = reader.next(gStopSignal, &offset)) {
    if (const std::string fault = textFault(*line, offset); !fault.empty()) {
      complain(fault);
      return kBadInput;
    }
    const int status = speakText(options, std::move(*line), nullptr, synthesizer);
    if (status != kDone) return status;
  }
  if (gStopSignal) return 128 + gStopSignal;
  if (const std::string error = reader.error(); !error.empty()) {
    complain("cannot read standard input: " + error);
    return kBadInput;
  }
  return kDone;
}

// What zqv-say answers without the plug-in: help, its version, the formats, the audio devices;
// nothing when the options ask for something else.
std::optional<int> answerWithoutSpeech(const Options& options) {
  if (options.help) return writeStandardOutput(helpText());
  if (options.version) return writeStandardOutput(std::string("zqv-say ") + ZQV_SAY_VERSION + "\n");
  if (options.listFileFormats) return writeStandardOutput(fileFormatList());
  if (options.listDataFormats) return writeStandardOutput(dataFormatList());
  if (options.listAudioDevices) return listAudioDevices();
  return std::nullopt;
}

// The captions of speech aloud, when --subtitles comes without -o; a file where captions cannot
// be written is refused before anything is spoken.
int prepareCaptions(const Options& options) {
  if (options.render.subtitles.empty()) return kDone;
  if (const std::string problem = captionsPathProblem(options.render.subtitles); !problem.empty()) {
    complain(problem);
    return kFailed;
  }
  if (!options.outputFile) {
    gAloudCaptions = AloudCaptions{options.render.subtitles,
                                   *zqv::audio::captionFormatForPath(options.render.subtitles),
                                   {},
                                   {},
                                   0};
  }
  return kDone;
}

// Whether standard input is spoken line by line as it comes: spoken aloud from a pipe or a
// terminal.
bool speaksByLine(const Options& options) {
  return options.voiceListing == VoiceListing::kNone && !options.outputFile && !options.phonemes &&
         options.textArguments.empty() && (!options.inputFile || *options.inputFile == "-") &&
         inputArrivesOverTime();
}

// Reads the text to speak and decides where its render goes.
int readInput(const Options& options, bool byLine, std::optional<std::string>* text,
              std::optional<OutputPlan>* output) {
  // Text typed on a terminal has no end that shows: one line says how to end it.
  if (options.voiceListing == VoiceListing::kNone && options.textArguments.empty() &&
      (!options.inputFile || *options.inputFile == "-") && isatty(STDIN_FILENO) == 1) {
    complain(byLine ? "reading the text from the terminal until Ctrl-D; each line is spoken as "
                      "it is typed"
                    : "reading the text from the terminal until Ctrl-D");
  }
  if (byLine) {
    *text = std::string();
    return kDone;
  }
  if (options.voiceListing != VoiceListing::kNone) return kDone;
  zqv::StatusOr<std::string> read = readText(options);
  if (!read.ok()) {
    complain(read.status().message());
    return kBadInput;
  }
  *text = std::move(*read);
  if (const std::string fault = textFault(**text); !fault.empty()) {
    complain(fault);
    return kBadInput;
  }
  if (options.outputFile && *options.outputFile == "-" && gStandardOutputClosed) {
    complain(std::string("cannot write standard output: ") + std::strerror(EBADF));
    return kFailed;
  }
  if (options.outputFile) {
    OutputProblem problem;
    *output = planOutput(*options.outputFile, options, &problem);
    if (problem.exitCode) {
      complain(problem.message);
      return problem.exitCode;
    }
  }
  return kDone;
}

// Speech aloud on a sink named by -a or the setting: a name that no sink answers to is said
// before anything is spoken. The synthesizer reads the choice from the setting, which -a sets
// before the plug-in is loaded.
int chooseSink(const Options& options) {
  const bool aloud =
      options.voiceListing == VoiceListing::kNone && !options.outputFile && !options.phonemes;
  const char* sinkSetting = std::getenv("ZQV_AUDIO_SINK");
  const std::string sinkName = options.audioDevice.value_or(sinkSetting ? sinkSetting : "");
  if (!aloud || sinkName.empty()) return kDone;
  const std::string problem =
      zqv::audio::audioSinkProblem(sinkName, options.audioDevice ? "-a" : "ZQV_AUDIO_SINK");
  if (!problem.empty()) {
    // With a sound server that answers, the name is at fault.
    const bool badName = zqv::audio::soundServerProblem().empty();
    // A number is more likely espeak-ng's amplitude than the name of a sink.
    const std::string amplitude = options.audioDevice ? amplitudeHint(*options.audioDevice) : "";
    complain(problem +
             (badName && options.audioDevice ? "; zqv-say -a '?' lists the audio devices" : "") +
             (amplitude.empty() ? "" : "; " + amplitude));
    return badName ? kBadInput : kFailed;
  }
  if (options.audioDevice) setenv("ZQV_AUDIO_SINK", options.audioDevice->c_str(), 1);
  return kDone;
}

// The phoneme notation of --phonemes, for the synthesizer to read from its setting.
void choosePhonemeNotation(const Options& options) {
  if (!options.phonemes) return;
  if (options.phonemeNotation) {
    setenv("ZQV_PHONEMES", options.phonemeNotation->c_str(), 1);
  } else if (const char* setting = std::getenv("ZQV_PHONEMES");
             setting && *setting && std::strcmp(setting, "espeak") != 0 &&
             std::strcmp(setting, "ipa") != 0) {
    complain("ZQV_PHONEMES names no phoneme notation ('" + std::string(setting) +
             "'); writing espeak-ng's, as --phonemes=espeak does");
    setenv("ZQV_PHONEMES", "espeak", 1);
  }
}

int loadSpeechPlugin() {
  try {
    loadPlugins(pluginFolder());
  } catch (const zqv::host::HostError& error) {
    complain(std::string("cannot load the speech plug-in: ") + error.what() + " (set " +
             zqv::host::kPluginFolderVariable +
             " to the folder that holds ZQVSpeech.so and ZQVException.so)");
    return kFailed;
  }
  return kDone;
}

// The synthesizer with the voice that -v or the setting names, and the rate and volume asked.
int makeSynthesizer(const Options& options, Object* made) {
  Runtime& runtime = Runtime::instance();
  Object synthesizer = runtime.newObject(kSynthesizerClass);
  // An object without a synthesizer answers the empty string for its voice.
  if (runtime.get(synthesizer, "voice").text().empty()) {
    return speechNotAvailable();
  }
  // The synthesizer takes every name of a voice that -v documents.
  if (options.voice) {
    if (!runtime.call(synthesizer, "setVoice", {Value(*options.voice)}).boolean()) {
      complain("unknown voice '" + *options.voice + "'; zqv-say -v '?' lists the voices");
      return kBadInput;
    }
  } else if (const char* setting = std::getenv("ZQV_DEFAULT_VOICE"); setting && *setting) {
    if (!runtime.call(synthesizer, "setVoice", {Value(std::string(setting))}).boolean()) {
      complain("ZQV_DEFAULT_VOICE names no voice ('" + std::string(setting) + "'); speaking with " +
               runtime.get(synthesizer, "voice").text());
    }
  }
  *made = std::move(synthesizer);
  return kDone;
}

int printPhonemes(const Options& options, const std::string& text, Object& synthesizer) {
  int status = kDone;
  const std::optional<Framing> framed = framing(options, text, &status);
  if (!framed) return status;
  const std::string phonemes =
      Runtime::instance()
          .call(synthesizer, "phonemesFromText", {Value(framed->prefix + text + framed->suffix)})
          .text();
  return writeStandardOutput(phonemes + "\n");
}

int run(int argc, char** argv) {
  // A closed standard output is seen as a failed write, not as a signal that ends the program
  // with a render half made.
  signal(SIGPIPE, SIG_IGN);
  holdClosedStandardStreams();
  const std::optional<zqv::engine::worker::StartedWorker> launched = workerFromLauncher();
  const ParsedOptions parsed = parseOptions(argc, argv);
  if (!parsed.error.empty()) return usageError(parsed.error);
  const Options& options = parsed.options;
  if (const std::optional<int> answered = answerWithoutSpeech(options)) return *answered;
  installSignalHandlers();
  // The engine's worker starts (or, started by the launcher, goes on starting) while the text is
  // read and the plug-in loaded.
  if (launched) {
    zqv::speech::startSpeechEngine(*launched);
  } else {
    zqv::speech::startSpeechEngine();
  }
  if (const int status = prepareCaptions(options); status != kDone) return status;

  std::optional<std::string> text;
  std::optional<OutputPlan> output;
  const bool byLine = speaksByLine(options);
  if (const int status = readInput(options, byLine, &text, &output); status != kDone) {
    return status;
  }
  if (const int status = chooseSink(options); status != kDone) return status;
  choosePhonemeNotation(options);
  if (const int status = loadSpeechPlugin(); status != kDone) return status;

  if (options.voiceListing != VoiceListing::kNone) {
    return listVoices(options.voiceListing, options.voiceLanguage);
  }
  Object synthesizer;
  if (const int status = makeSynthesizer(options, &synthesizer); status != kDone) return status;
  if (options.phonemes) return printPhonemes(options, *text, synthesizer);
  Runtime& runtime = Runtime::instance();
  if (options.rate) runtime.set(synthesizer, "rate", Value(*options.rate));
  if (options.volume) runtime.set(synthesizer, "volume", Value(*options.volume));

  if (byLine) return speakLines(options, synthesizer);
  return speakText(options, std::move(*text), output ? &*output : nullptr, synthesizer);
}

}  // namespace
}  // namespace zqvsay

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more come straight from the system and go back to it when freed.
  // Left to itself, glibc raises that bound to the size of each large block freed, up to
  // 32 MiB, and then keeps freed memory of that size: a long text's transient buffers left a
  // 200,000-word render holding 9 MB it no longer used.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // One arena for every thread. By default each thread that synthesises ahead gets an arena of
  // its own, which keeps the most that thread ever held: over fifteen or so threads, 3 MB of a
  // 200,000-word render's 33 MB. The threads allocate seldom (a block of samples a second of
  // audio, a few events), so sharing costs no time that shows.
  mallopt(M_ARENA_MAX, 1);
  try {
    return zqvsay::run(argc, argv);
  } catch (const zqv::host::HostException& exception) {
    zqvsay::complain(std::string("the speech plug-in raised an exception: ") + exception.what());
  } catch (const std::bad_alloc&) {
    zqvsay::complain("stopped: out of memory");
  } catch (const std::exception& error) {
    zqvsay::complain(std::string("stopped on an error it could not handle: ") + error.what());
  }
  return zqvsay::kFailed;
}
