// zqv-say: speaks a text aloud or renders it into an audio file, lists voices and prints
// phonemes, as a host program of the speech plug-in.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Display.h"
#include "ForeignOptions.h"
#include "Formats.h"
#include "Help.h"
#include "JoinedRender.h"
#include "LauncherVariable.h"
#include "Lines.h"
#include "Options.h"
#include "Output.h"
#include "Speaker.h"
#include "Text.h"
#include "Utterances.h"
#include "zqv/captions.h"
#include "zqv/host/PluginFolder.h"
#include "zqv/host/Runtime.h"
#include "zqv/sound_server.h"
#include "zqv/speech_engine.h"
#include "zqv/speech_events.h"

namespace zqvsay {
namespace {

using Clock = std::chrono::steady_clock;
using zqv::host::Object;
using zqv::host::Runtime;
using zqv::host::Value;

constexpr int kDone = 0;
constexpr int kBadInput = 1;
constexpr int kFailed = 2;
constexpr int kBrokenPipe = 128 + SIGPIPE;  // the reader of standard output went away

// True when standard output is a pipe whose reader has gone.
bool standardOutputBroken() {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

// Writes `text` to standard output: kDone, kBrokenPipe when its reader went away, or kFailed
// with the system's reason.
int writeStandardOutput(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) {
    return kDone;
  }
  const int cause = errno;
  if (cause == EPIPE) return kBrokenPipe;
  std::fprintf(stderr, "zqv-say: cannot write standard output: %s\n", std::strerror(cause));
  return kFailed;
}

// The signal that asked zqv-say to stop (SIGINT, SIGTERM or SIGHUP), or 0. The handler only stores
// it; the main loop sees it between two short runs of the event loop and stops the synthesizer from
// there. The handler may run on any thread of the process, the platform's included, so the value
// is an atomic one that is free of locks, not a volatile one that only the same thread sees safely.
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// When the first text began to be spoken: event times count from it, also over the lines of
// standard input spoken one after the other.
std::optional<std::chrono::steady_clock::time_point> gFirstStart;

// Seconds of audio of the texts spoken before this one: the "audio" times of --events and the
// captions of speech aloud run on over the lines of standard input, as they are heard.
double gAudioBefore = 0;

// Captions of speech aloud (--subtitles without -o), gathered from the word events over every
// text spoken and written again after each, so that they hold all that was heard.
struct AloudCaptions {
  std::string path;
  zqv::audio::CaptionFormat format;
  std::u16string text;  // the texts spoken, one line each
  std::vector<zqv::audio::CaptionWord> words;
  int sentences = 0;  // of the texts before the current one
};
std::optional<AloudCaptions> gAloudCaptions;

// When the first stop signal came, in milliseconds of the monotonic clock (modulo 2^32).
std::atomic<std::uint32_t> gStopSignalAt{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Signals that come within this time of the first are the same stop sent again: timeout(1)
// signals the program and then its process group, and a terminal's Ctrl-C reaches the process
// group, so one stop may arrive twice at once.
constexpr std::uint32_t kSameStopMilliseconds = 250;

std::uint32_t monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a signal handler
  return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

extern "C" void onStopSignal(int number) {
  const std::uint32_t now = monotonicMilliseconds();
  // The time is stored before the signal, so that a handler that sees the signal sees its time.
  if (gStopSignal.load() == 0) gStopSignalAt.store(now);
  int none = 0;
  if (gStopSignal.compare_exchange_strong(none, number)) return;
  if (now - gStopSignalAt.load() < kSameStopMilliseconds) return;
  // A second stop, later, ends the program at once: the signal is raised again with its
  // default action, which takes it when this handler returns.
  signal(number, SIG_DFL);
  raise(number);
}

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal stops speaking as Ctrl-C does: a render keeps what was spoken.
  sigaction(SIGHUP, &action, nullptr);
  // The launcher held these signals back while the program was loaded (stopSignals): one sent
  // meanwhile is taken now, and the program stops at its start.
  sigset_t stops;
  stopSignals(&stops);
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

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
  char more = 0;
  const bool parsed = std::sscanf(value, "%d,%d,%d%c", &pid, &fd, &data, &more) == 3 && pid > 0 &&
                      fd > 2 && data > 2 && fd != data;
  unsetenv(kWorkerVariable);
  auto socket = [](int descriptor) {
    struct stat st {};
    return fstat(descriptor, &st) == 0 && S_ISSOCK(st.st_mode);
  };
  if (!parsed || !socket(fd) || !socket(data)) return std::nullopt;
  const pid_t state = waitpid(pid, nullptr, WNOHANG);
  if (state != 0) {
    // A worker that has ended already is started again, and its failure reported, by speech.
    if (state == pid) {
      close(fd);
      close(data);
    }
    return std::nullopt;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(data, F_SETFD, FD_CLOEXEC);
  return zqv::engine::worker::StartedWorker{pid, fd, data};
}

void complain(const std::string& message) {
  std::fprintf(stderr, "zqv-say: %s\n", message.c_str());
}

// Speech is not available, and why when the platform says.
int speechNotAvailable() {
  const std::string problem = zqv::speech::speechEngineProblem();
  complain("the speech synthesizer is not available" + (problem.empty() ? "" : ": " + problem));
  return kFailed;
}

int usageError(const std::string& message) {
  complain(message);
  std::fputs("Try 'zqv-say --help' for more information.\n", stderr);
  return kBadInput;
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

// Appends `seconds` with three decimals, exactly as printf's %.3f writes them (the standard
// defines the fixed form of to_chars so), at a fraction of printf's cost.
void appendSeconds(std::string* out, double seconds) {
  char digits[328];  // room for any double: 309 digits before the point
  const auto made =
      std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 3);
  out->append(digits, made.ptr);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether -i shows the spoken word with escape sequences: on a terminal, unless NO_COLOR is set
// or --color says otherwise.
bool useEscapes(const Options& options) {
  if (options.color == ColorMode::kAlways) return true;
  if (options.color == ColorMode::kNever) return false;
  const char* noColor = std::getenv("NO_COLOR");
  return isatty(STDOUT_FILENO) == 1 && (noColor == nullptr || *noColor == '\0');
}

// Whether standard output and standard error are the same terminal.
bool sameTerminal() {
  struct stat out {
  }, err{};
  return isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1 &&
         fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
         out.st_rdev == err.st_rdev;
}

// Everything that happens while one text is spoken: the event handlers and what they show.
//
// A long render with word events is spoken as several utterances (see Utterances.h) on two
// synthesizers in turn: once one has written a quarter of its utterance, the other begins the next,
// so the engine workers never run dry at a join. The events of the utterance ahead are held
// back and handled once every event of the one before it was; its samples wait in the joined
// render.
class Session {
 public:
  // `prefix` is an embedded command block spoken in front of the text; events report positions
  // in the text without it.
  Session(const Options& options, std::string text, std::string prefix, std::string suffix,
          const OutputPlan* output)
      : options_(options),
        text_(std::move(text)),
        prefix_(std::move(prefix)),
        suffix_(std::move(suffix)),
        prefixUnits_(Utf16Positions(prefix_).length()),
        textUnits_(text_.length()),
        output_(output) {}

  int run(Object& synthesizer);

 private:
  using Delivered = std::optional<zqv::speech::DeliveredEvent>;
  // One of the synthesizers and the utterance it speaks.
  struct Slot {
    Object synthesizer;
    std::size_t utterance = 0;
    bool busy = false;
    // Its synthesizer said it finished, even while the events of an utterance ahead are held
    // back; waiting for a stop to take effect looks at this.
    bool ended = false;
    bool finished = false;  // and that finish was handled, in the order of the utterances
    bool finishedSpeaking = false;
    Delivered finish;                             // where its finish was in its audio
    std::vector<std::function<void()>> heldBack;  // its events, while it is ahead
  };

  // The utterances the text is spoken as: one, or for a long render with word events as many
  // as keep each event's text short.
  std::vector<UtteranceSpan> utterances() const;
  void attachHandlers(std::size_t slot);
  // Handles an event of `slot` now, or once its utterance is the one being spoken. Only an
  // event held back is made into a std::function: the others cost no allocation.
  template <class Handle>
  void deliver(std::size_t slot, Handle&& handle) {
    if (slot == current_) {
      handle();
    } else {
      slots_[slot].heldBack.emplace_back(std::forward<Handle>(handle));
    }
  }
  bool startUtterance(std::size_t slot, std::size_t utterance, std::string* url);
  void onWord(std::uint32_t spokenPosition, std::uint32_t length, const Delivered& delivered);
  void onError(std::uint32_t spokenIndex, const std::string& text, const std::string& message,
               const Delivered& delivered);
  void emitFinish(bool finishedSpeaking, const Delivered& delivered);
  const Utf16Positions& positionsFor(const std::string& eventText);
  // Begins an --events line in lines_: the clock's time, the event's place in the audio where
  // the synthesizer told it, and the event's name. False, with nothing begun, once standard
  // output has failed. The event's fields are appended after it, then endLine().
  bool beginLine(const char* event, const Delivered& delivered);
  void endLine();
  // Appends ,"name":value (a number) or ,"name":"text" (escaped) to the line begun.
  void field(const char* name, std::int64_t value);
  void field(const char* name, std::string_view text);
  void flushLines();
  // Reports the finished file; with `quietly`, only checks nothing is left to do.
  int finishRender(bool stopped, bool quietly);

  const Options& options_;
  Utf16Positions text_;
  std::string prefix_;
  std::string suffix_;
  std::size_t prefixUnits_;
  std::size_t textUnits_;  // the length of the text in UTF-16 units
  const OutputPlan* output_;
  std::vector<UtteranceSpan> parts_;
  Slot slots_[2];
  std::size_t current_ = 0;       // the slot whose utterance is being spoken
  std::uint32_t unitOffset_ = 0;  // where that utterance begins in the text
  std::size_t reached_ = 0;       // how many of its units its word events have covered
  std::unique_ptr<JoinedRender> joined_;
  Utf16Positions eventText_;  // the last event text that differed from the spoken one
  std::unique_ptr<WordHighlighter> highlighter_;
  std::unique_ptr<ProgressBar> progress_;
  Clock::time_point start_;
  bool outputFailed_ = false;  // standard output (events, -i) could not be written
  int outputErrno_ = 0;        // and why
  std::string renderError_;    // why the render's output failed, as the synthesizer said
  std::string lines_;          // --events lines not yet written
  double utteranceAudio_ = 0;  // seconds of audio of this text's utterances before the current
  double audioSeconds_ = 0;    // how much audio the finish said there was, over the utterances
  AloudCaptions* captions_ = nullptr;  // speech aloud with --subtitles
  std::size_t captionsBase_ = 0;       // where this text begins in the captions' text
  void noteOutputFailure(int cause) {
    if (outputFailed_) return;
    outputFailed_ = true;
    outputErrno_ = cause;
  }
};

const Utf16Positions& Session::positionsFor(const std::string& eventText) {
  if (prefixUnits_ == 0 && eventText == text_.text()) return text_;
  if (eventText != eventText_.text()) eventText_ = Utf16Positions(eventText);
  return eventText_;
}

bool Session::beginLine(const char* event, const Delivered& delivered) {
  if (outputFailed_) return false;
  lines_ += "{\"t\":";
  appendSeconds(&lines_, secondsSince(*gFirstStart));
  if (delivered) {
    lines_ += ",\"audio\":";
    appendSeconds(&lines_, gAudioBefore + utteranceAudio_ + delivered->audioSeconds);
  }
  lines_ += ",\"event\":\"";
  lines_ += event;
  lines_ += '"';
  return true;
}

void Session::field(const char* name, std::int64_t value) {
  char number[24];
  const auto end = std::to_chars(number, number + sizeof number, value).ptr;
  lines_ += ",\"";
  lines_ += name;
  lines_ += "\":";
  lines_.append(number, end);
}

void Session::field(const char* name, std::string_view text) {
  lines_ += ",\"";
  lines_ += name;
  lines_ += "\":\"";
  appendJsonEscaped(&lines_, text);
  lines_ += '"';
}

void Session::endLine() {
  lines_ += "}\n";
  // Speech aloud shows each line as its event happens. A render's events come far ahead of
  // real time, many at once: they are written in blocks, at the end of each slice of the loop.
  if (output_ == nullptr) flushLines();
}

std::vector<UtteranceSpan> Session::utterances() const {
  const bool wordHandlers = options_.events || highlighter_ || progress_;
  // Only a render runs far ahead of real time; a prefix or suffix makes the text one piece;
  // captions are timed over one utterance.
  // A FIFO is written by the synthesizer itself, whose writer finds the reader held for it.
  if (output_ == nullptr || !wordHandlers || !prefix_.empty() || !suffix_.empty() ||
      !output_->settings.subtitles.empty() ||
      (!output_->toStandardOutput && isFifo(output_->finalPath))) {
    return {{0, text_.text().size(), 0}};
  }
  return splitIntoUtterances(text_);
}

// The lines go out whole, a signal or not: a stop signal that lands while a slow reader holds
// up a write lets the write go on, so that the reader still gets every event to the finish.
// After a stop the reader is given a second for each block; one that takes nothing for that
// long is given up on, so that a stop always ends the run.
void Session::flushLines() {
  std::size_t written = 0;
  while (!outputFailed_ && written < lines_.size()) {
    std::size_t block = lines_.size() - written;
    if (gStopSignal) {
      pollfd ready{STDOUT_FILENO, POLLOUT, 0};
      if (poll(&ready, 1, 1000) == 0) {
        noteOutputFailure(ETIMEDOUT);
        break;
      }
      // As much as a pipe with room takes without waiting.
      block = std::min<std::size_t>(block, PIPE_BUF);
    }
    const ssize_t n = ::write(STDOUT_FILENO, lines_.data() + written, block);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      noteOutputFailure(errno);
    }
  }
  lines_.clear();
}

void Session::onWord(std::uint32_t spokenPosition, std::uint32_t length,
                     const Delivered& delivered) {
  if (spokenPosition < prefixUnits_) return;
  const auto position = static_cast<std::uint32_t>(spokenPosition - prefixUnits_) + unitOffset_;
  reached_ = position + length - unitOffset_;
  if (progress_) progress_->wordSpoken();
  if (captions_ && delivered) {
    captions_->words.push_back({static_cast<std::uint32_t>(captionsBase_ + position), length,
                                gAudioBefore + utteranceAudio_ + delivered->audioSeconds,
                                captions_->sentences + delivered->sentence});
  }
  if (highlighter_) {
    highlighter_->word(position, length);
    if (std::ferror(stdout)) noteOutputFailure(errno);
  }
  // The event's text is the utterance's; the whole text holds the word at `position`.
  if (options_.events && beginLine("willSpeakWord", delivered)) {
    field("Position", position);
    field("Length", length);
    field("word", text_.slice(position, length));
    endLine();
  }
}

// An embedded command that cannot be read is reported; the rest of the text is still spoken.
void Session::onError(std::uint32_t spokenIndex, const std::string& text,
                      const std::string& message, const Delivered& delivered) {
  // At the end of the text, the fault is the output's: the render failed.
  if (output_ && spokenIndex >= positionsFor(text).length()) {
    if (renderError_.empty()) renderError_ = message;
    return;
  }
  std::uint32_t index = spokenIndex;
  if (index >= prefixUnits_) index -= static_cast<std::uint32_t>(prefixUnits_);
  index += unitOffset_;
  if (options_.events) {
    if (beginLine("didEncounterErrorAtIndex", delivered)) {
      field("characterIndex", index);
      field("text", text);
      field("message", message);
      endLine();
    }
  } else {
    complain("at character " + std::to_string(index) + " of the text: " + message);
  }
}

void Session::emitFinish(bool finishedSpeaking, const Delivered& delivered) {
  if (!options_.events || !beginLine("didFinishSpeaking", delivered)) return;
  lines_ += finishedSpeaking ? ",\"finishedSpeaking\":true" : ",\"finishedSpeaking\":false";
  endLine();
}

void Session::attachHandlers(std::size_t slot) {
  Runtime& runtime = Runtime::instance();
  Object& synthesizer = slots_[slot].synthesizer;

  runtime.on(synthesizer, "didFinishSpeaking", [this, slot](const std::vector<Value>& args) {
    const bool spokenToEnd = !args.empty() && args[0].boolean();
    slots_[slot].ended = true;
    deliver(slot, [this, slot, spokenToEnd, delivered = zqv::speech::deliveredSpeechEvent()] {
      slots_[slot].finished = true;
      slots_[slot].finishedSpeaking = spokenToEnd;
      slots_[slot].finish = delivered;
    });
  });

  if (options_.events || highlighter_ || progress_ || captions_) {
    runtime.on(synthesizer, "willSpeakWord", [this, slot](const std::vector<Value>& args) {
      const auto position = static_cast<std::uint32_t>(args.at(0).integer());
      const auto length = static_cast<std::uint32_t>(args.at(1).integer());
      deliver(slot, [this, position, length, delivered = zqv::speech::deliveredSpeechEvent()] {
        onWord(position, length, delivered);
      });
    });
  }

  if (options_.events) {
    runtime.on(synthesizer, "willSpeakPhoneme", [this, slot](const std::vector<Value>& args) {
      const std::int64_t opcode = args.at(0).integer();
      deliver(slot, [this, opcode, delivered = zqv::speech::deliveredSpeechEvent()] {
        if (!beginLine("willSpeakPhoneme", delivered)) return;
        field("phonemeOpcode", opcode);
        endLine();
      });
    });
    runtime.on(synthesizer, "didEncounterSyncMessage",
               [this, slot](const std::vector<Value>& args) {
                 std::string message = args.at(0).text();
                 deliver(slot, [this, message = std::move(message),
                                delivered = zqv::speech::deliveredSpeechEvent()] {
                   if (!beginLine("didEncounterSyncMessage", delivered)) return;
                   field("message", message);
                   endLine();
                 });
               });
  }

  runtime.on(synthesizer, "didEncounterErrorAtIndex", [this, slot](const std::vector<Value>& args) {
    const auto index = static_cast<std::uint32_t>(args.at(0).integer());
    std::string text = args.at(1).text();
    std::string message = args.at(2).text();
    deliver(slot, [this, index, text = std::move(text), message = std::move(message),
                   delivered = zqv::speech::deliveredSpeechEvent()] {
      onError(index, text, message, delivered);
    });
  });
}

bool Session::startUtterance(std::size_t slot, std::size_t utterance, std::string* url) {
  Runtime& runtime = Runtime::instance();
  Slot& s = slots_[slot];
  const UtteranceSpan& span = parts_[utterance];
  s.utterance = utterance;
  s.busy = true;
  s.ended = false;
  s.finished = false;
  s.finishedSpeaking = false;
  s.heldBack.clear();
  const std::string spoken =
      prefix_ + text_.text().substr(span.byteBegin, span.byteEnd - span.byteBegin) + suffix_;
  if (output_ == nullptr) {
    return runtime.call(s.synthesizer, "startSpeakingString", {Value(std::move(spoken))}).boolean();
  }
  if (joined_) {
    zqv::StatusOr<std::string> joinedUrl = joined_->beginUtterance();
    if (!joinedUrl.ok()) {
      complain(joinedUrl.status().message());
      return false;
    }
    *url = std::move(*joinedUrl);
  } else {
    *url = output_->url;
  }
  return runtime.call(s.synthesizer, "startSpeakingString", {Value(std::move(spoken)), Value(*url)})
      .boolean();
}

int Session::run(Object& synthesizer) {
  Runtime& runtime = Runtime::instance();
  const bool render = output_ != nullptr;
  start_ = Clock::now();

  if (options_.interactive) {
    highlighter_ = std::make_unique<WordHighlighter>(stdout, text_, useEscapes(options_));
  }
  const bool errorTerminal = isatty(STDERR_FILENO) == 1;
  if (options_.progress == ProgressMode::kOn ||
      (options_.progress == ProgressMode::kAuto && render && errorTerminal &&
       !options_.interactive)) {
    const auto showAfter =
        options_.progress == ProgressMode::kOn ? Clock::duration::zero() : std::chrono::seconds(5);
    // On the terminal that shows the highlighted text, the bar is the line below the text.
    const bool shared = highlighter_ && useEscapes(options_) && sameTerminal();
    progress_ = std::make_unique<ProgressBar>(stderr, errorTerminal,
                                              countWords(text_.text(), !options_.literal), start_,
                                              showAfter, shared ? highlighter_.get() : nullptr);
  }
  if (!render && gAloudCaptions) {
    captions_ = &*gAloudCaptions;
    if (!captions_->text.empty()) captions_->text += u'\n';
    captionsBase_ = captions_->text.size();
    captions_->text += toUtf16(text_.text());
  }
  parts_ = utterances();
  slots_[0].synthesizer = synthesizer;
  attachHandlers(0);
  if (parts_.size() > 1) {
    // The second synthesizer speaks as the first does.
    slots_[1].synthesizer = runtime.newObject(kSynthesizerClass);
    if (!runtime.call(slots_[1].synthesizer, "setVoice", {runtime.get(synthesizer, "voice")})
             .boolean()) {
      return speechNotAvailable();
    }
    runtime.set(slots_[1].synthesizer, "rate", runtime.get(synthesizer, "rate"));
    runtime.set(slots_[1].synthesizer, "volume", runtime.get(synthesizer, "volume"));
    attachHandlers(1);
    if (render) joined_ = std::make_unique<JoinedRender>(*output_);
  }

  // Speech aloud for a person: with no sound server it would play on the silent sink, which
  // nobody hears, so that is done only when asked for by name.
  const char* sink = std::getenv("ZQV_AUDIO_SINK");
  const bool automaticSink = sink == nullptr || *sink == '\0';
  if (!render && automaticSink) {
    const std::string problem = zqv::audio::soundServerProblem();
    if (!problem.empty()) {
      complain("cannot speak aloud: no sound server answers (" + problem +
               "); start one (for example with \"pulseaudio --start\"), or ask for the silent "
               "sink on purpose with ZQV_AUDIO_SINK=null");
      return kFailed;
    }
  }

  // A FIFO is opened here first, waiting for its reader as long as it takes but ending at a
  // stop signal, so that the synthesizer's own opening finds the reader at once. The one held
  // here is closed once the render has begun, leaving the synthesizer's as the only writer.
  FileDescriptor readerHeld;
  if (render && !output_->toStandardOutput && isFifo(output_->finalPath)) {
    // A reader that is about to come (a pipeline starting up) is not worth a message.
    const auto announceAt = Clock::now() + std::chrono::milliseconds(500);
    bool announced = false;
    while ((readerHeld = openFifoWithoutWaiting(output_->finalPath)).get() < 0) {
      if (errno != ENXIO) {
        complain("cannot write " + output_->askedPath + ": " + std::strerror(errno));
        return kFailed;
      }
      if (!announced && Clock::now() >= announceAt) {
        complain("waiting for a reader of " + output_->askedPath);
        announced = true;
      }
      if (gStopSignal) return 128 + gStopSignal;
      usleep(20 * 1000);
    }
  }

  start_ = Clock::now();
  if (!gFirstStart) gFirstStart = start_;
  auto couldNotStart = [&] {
    complain(render ? "could not start the render into " + output_->askedPath
                    : std::string("could not start speaking"));
    return kFailed;
  };
  std::string url;
  const bool started = startUtterance(0, 0, &url);
  readerHeld = FileDescriptor();
  if (!started) return couldNotStart();
  // The synthesizer has the text now. Unless word events are shown or more utterances follow,
  // nothing here reads it again.
  if (parts_.size() == 1 && !options_.events && !highlighter_) {
    Utf16Positions released;  // takes the text's memory with it
    std::swap(text_, released);
  }
  std::size_t nextToStart = 1;  // the first utterance not started yet

  // The event loop runs in short slices, so that a stop signal is seen within a twentieth of a
  // second even while no event arrives.
  int stopSignal = 0;
  bool stopAsked = false;
  std::optional<Clock::time_point> stopDeadline;
  auto mustStop = [this] { return gStopSignal || outputFailed_ || (joined_ && joined_->failed()); };
  auto allEnded = [this] {
    return (!slots_[0].busy || slots_[0].ended) && (!slots_[1].busy || slots_[1].ended);
  };
  // The next utterance starts once a quarter of the one being spoken is written, so that the
  // engine workers always have pieces to synthesise: the one being spoken runs out of pieces
  // well before its last is written, and each utterance starts after the one before, so no two
  // end together. Started at once, the one ahead would render so far ahead that the pieces of
  // both cost more memory than a single render; what it renders meanwhile waits in the joined
  // render, mostly on disk.
  auto nextDue = [&] {
    const Slot& now = slots_[current_];
    const UtteranceSpan& span = parts_[now.utterance];
    const std::size_t units =
        (now.utterance + 1 < parts_.size() ? parts_[now.utterance + 1].unitBegin : textUnits_) -
        span.unitBegin;
    return !stopDeadline && nextToStart < parts_.size() && !slots_[1 - current_].busy &&
           (now.finished || 4 * reached_ >= units);
  };
  bool finished = false;          // the last utterance spoken, or the one that ended the text
  bool finishedSpeaking = false;  // and whether the text was spoken to its end
  Delivered finish;               // where that utterance's finish was in its audio
  for (;;) {
    Slot& now = slots_[current_];
    unitOffset_ = parts_[now.utterance].unitBegin;
    // Once the synthesizers have been told to stop, only their finish ends a slice early.
    const bool stopping = stopDeadline.has_value();
    runtime.runEventLoopUntil(
        [&] {
          return stopping ? now.finished || allEnded() : now.finished || mustStop() || nextDue();
        },
        0.05);
    if (progress_) progress_->update(Clock::now());
    flushLines();
    if (mustStop() && !stopDeadline) {
      stopSignal = gStopSignal;
      stopAsked = true;
      for (Slot& slot : slots_) {
        if (slot.busy && !slot.finished) runtime.call(slot.synthesizer, "stopSpeaking");
      }
      stopDeadline = Clock::now() + std::chrono::seconds(10);
    }
    if (stopDeadline && Clock::now() > *stopDeadline) break;
    if (nextDue()) {
      if (!startUtterance(1 - current_, nextToStart, &url)) {
        couldNotStart();
        stopAsked = true;
        runtime.call(now.synthesizer, "stopSpeaking");
        stopDeadline = Clock::now() + std::chrono::seconds(10);
      }
      ++nextToStart;
    }
    if (!now.finished) continue;
    const bool last = now.utterance + 1 == parts_.size();
    bool ending = last || !now.finishedSpeaking || stopAsked || mustStop();
    if (joined_) {
      // The file ends with this utterance when the text does: what the utterance ahead has
      // rendered is left out, as its events are.
      const zqv::Status joined = joined_->endUtterance(!ending);
      if (!joined.ok() && renderError_.empty()) renderError_ = joined.message();
      if (!renderError_.empty()) now.finishedSpeaking = false;
      ending = ending || !now.finishedSpeaking;
    }
    now.busy = false;
    if (ending) {
      finished = true;
      finish = now.finish;
      // A text stopped between two utterances was not spoken to its end.
      finishedSpeaking = now.finishedSpeaking && last;
      if (!stopAsked) stopSignal = gStopSignal;
      break;
    }
    // The utterance ahead is the one spoken now: its events held back are handled first.
    if (now.finish) utteranceAudio_ += now.finish->audioSeconds;
    current_ = 1 - current_;
    unitOffset_ = parts_[slots_[current_].utterance].unitBegin;
    reached_ = 0;
    std::vector<std::function<void()>> heldBack = std::move(slots_[current_].heldBack);
    slots_[current_].heldBack.clear();
    for (const auto& handle : heldBack) handle();
  }
  // The utterance ahead of one that ended the text is stopped, and its audio left out.
  if (finished && slots_[1 - current_].busy) {
    Slot& ahead = slots_[1 - current_];
    if (!ahead.finished) runtime.call(ahead.synthesizer, "stopSpeaking");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!ahead.ended && Clock::now() < deadline) {
      runtime.runEventLoopUntil([&] { return ahead.ended; }, 0.05);
    }
    ahead.heldBack.clear();
  }
  if (joined_) joined_->dropRest();
  if (finished) {
    emitFinish(finishedSpeaking, finish);
    if (finish) utteranceAudio_ += finish->audioSeconds;
  }
  flushLines();
  if (progress_) progress_->finish(Clock::now());
  if (highlighter_) {
    highlighter_->finish();
    if (std::ferror(stdout)) noteOutputFailure(errno);
  }

  if (!finished) {
    complain("the synthesizer did not finish after it was stopped");
    return kFailed;
  }
  audioSeconds_ = utteranceAudio_;
  gAudioBefore += audioSeconds_;
  if (captions_) {
    // What was heard of this text is captioned, whether it was spoken to its end or not.
    int last = captions_->sentences - 1;
    for (const auto& word : captions_->words) last = std::max(last, word.sentence);
    captions_->sentences = last + 1;
    const zqv::Status written = zqv::audio::writeCaptionsFile(
        captions_->path, zqv::audio::captionsText(captions_->format, captions_->text,
                                                  captions_->words, gAudioBefore));
    if (!written.ok()) {
      complain(written.message());
      return kFailed;
    }
  }
  // A reader that went away is no failure to report: the program ends quietly, as one killed by
  // SIGPIPE would, after finishing the file with what was spoken.
  const bool brokenPipe =
      (outputFailed_ && outputErrno_ == EPIPE) ||
      (render && output_->toStandardOutput && !finishedSpeaking && standardOutputBroken()) ||
      (render && renderError_.size() >= std::strlen(std::strerror(EPIPE)) &&
       renderError_.compare(renderError_.size() - std::strlen(std::strerror(EPIPE)),
                            std::string::npos, std::strerror(EPIPE)) == 0);
  if (brokenPipe && !stopSignal) {
    if (render && !output_->toStandardOutput && outputFailed_) {
      // The file keeps what was spoken, as a single render's does.
      if (joined_) {
        const zqv::Status finished = joined_->finish();
        if (!finished.ok()) complain(finished.message() + "; nothing was written");
      }
      finishRender(true, true);
    }
    return kBrokenPipe;
  }
  if (outputFailed_ && !stopSignal) {
    complain(std::string("cannot write standard output: ") + std::strerror(outputErrno_));
  }
  const bool stopped = stopSignal != 0 || outputFailed_;
  if (!finishedSpeaking && !stopped) {
    if (render) {
      complain(renderError_.empty()
                   ? "the render into " + output_->askedPath + " failed; nothing was written"
               : output_->toStandardOutput ? renderError_
                                           : renderError_ + "; nothing was written");
    } else if ((automaticSink || std::string(sink) != "null") &&
               !zqv::audio::soundServerProblem().empty()) {
      complain("the sound server went away; speaking stopped before the end of the text");
    } else {
      complain("speaking failed before the end of the text");
    }
    return kFailed;
  }
  if (joined_) {
    const zqv::Status finished = joined_->finish();
    if (!finished.ok()) {
      complain(output_->toStandardOutput ? finished.message()
                                         : finished.message() + "; nothing was written");
      return kFailed;
    }
  }
  int status = kDone;
  if (render) status = finishRender(stopped, false);
  if (stopSignal) return 128 + stopSignal;
  if (outputFailed_) return kFailed;
  return status;
}

int Session::finishRender(bool stopped, bool quietly) {
  if (quietly) return kDone;
  const double renderSeconds = secondsSince(start_);
  char line[512];
  const char* what = stopped ? "stopped; wrote what was spoken to" : "wrote";
  // Standard output, a FIFO or a device was written as a stream: there is no file to read the
  // length back from.
  if (output_->toStandardOutput || zqv::audio::writtenInPlace(output_->finalPath)) {
    std::snprintf(line, sizeof line, "%s %s (%s) in %.2f s", what, output_->askedPath.c_str(),
                  output_->formatDescription.c_str(), renderSeconds);
    complain(line);
    return kDone;
  }
  // Raw PCM says nothing of itself to read back: its length is the one the finish gave.
  const double audioSeconds = output_->format == zqv::audio::FileFormat::kRaw
                                  ? audioSeconds_
                                  : audioFileDuration(output_->finalPath);
  if (audioSeconds < 0) {
    complain("the render into " + output_->askedPath + " did not give a readable audio file");
    return kFailed;
  }
  const double speed = renderSeconds > 0 ? audioSeconds / renderSeconds : 0;
  std::snprintf(line, sizeof line, "%s %s (%s, %.2f s of audio) in %.2f s, %.1f times real time",
                what, output_->askedPath.c_str(), output_->formatDescription.c_str(), audioSeconds,
                renderSeconds, speed);
  complain(line);
  return kDone;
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

int run(int argc, char** argv) {
  // A closed standard output is seen as a failed write, not as a signal that ends the program
  // with a render half made.
  signal(SIGPIPE, SIG_IGN);
  holdClosedStandardStreams();
  const std::optional<zqv::engine::worker::StartedWorker> launched = workerFromLauncher();
  const ParsedOptions parsed = parseOptions(argc, argv);
  if (!parsed.error.empty()) return usageError(parsed.error);
  const Options& options = parsed.options;
  if (options.help) return writeStandardOutput(helpText());
  if (options.version) return writeStandardOutput(std::string("zqv-say ") + ZQV_SAY_VERSION + "\n");
  if (options.listFileFormats) return writeStandardOutput(fileFormatList());
  if (options.listDataFormats) return writeStandardOutput(dataFormatList());
  if (options.listAudioDevices) return listAudioDevices();
  installSignalHandlers();
  // The engine's worker starts (or, started by the launcher, goes on starting) while the text is
  // read and the plug-in loaded.
  if (launched) {
    zqv::speech::startSpeechEngine(*launched);
  } else {
    zqv::speech::startSpeechEngine();
  }
  if (!options.render.subtitles.empty()) {
    if (const std::string problem = captionsPathProblem(options.render.subtitles);
        !problem.empty()) {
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
  }

  std::optional<std::string> text;
  std::optional<OutputPlan> output;
  // Spoken aloud from a pipe or a terminal, standard input is spoken line by line as it comes.
  const bool byLine = options.voiceListing == VoiceListing::kNone && !options.outputFile &&
                      !options.phonemes && options.textArguments.empty() &&
                      (!options.inputFile || *options.inputFile == "-") && inputArrivesOverTime();
  // Text typed on a terminal has no end that shows: one line says how to end it.
  if (options.voiceListing == VoiceListing::kNone && options.textArguments.empty() &&
      (!options.inputFile || *options.inputFile == "-") && isatty(STDIN_FILENO) == 1) {
    complain(byLine ? "reading the text from the terminal until Ctrl-D; each line is spoken as "
                      "it is typed"
                    : "reading the text from the terminal until Ctrl-D");
  }
  if (byLine) {
    text = std::string();
  } else if (options.voiceListing == VoiceListing::kNone) {
    zqv::StatusOr<std::string> read = readText(options);
    if (!read.ok()) {
      complain(read.status().message());
      return kBadInput;
    }
    text = std::move(*read);
    if (const std::string fault = textFault(*text); !fault.empty()) {
      complain(fault);
      return kBadInput;
    }
    if (options.outputFile && *options.outputFile == "-" && gStandardOutputClosed) {
      complain(std::string("cannot write standard output: ") + std::strerror(EBADF));
      return kFailed;
    }
    if (options.outputFile) {
      OutputProblem problem;
      output = planOutput(*options.outputFile, options, &problem);
      if (problem.exitCode) {
        complain(problem.message);
        return problem.exitCode;
      }
    }
  }

  // Speech aloud on a sink named by -a or the setting: a name that no sink answers to is said
  // before anything is spoken. The synthesizer reads the choice from the setting, which -a sets
  // before the plug-in is loaded.
  const bool aloud =
      options.voiceListing == VoiceListing::kNone && !options.outputFile && !options.phonemes;
  const char* sinkSetting = std::getenv("ZQV_AUDIO_SINK");
  const std::string sinkName = options.audioDevice.value_or(sinkSetting ? sinkSetting : "");
  if (aloud && !sinkName.empty()) {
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
  }
  if (options.phonemes) {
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

  try {
    loadPlugins(pluginFolder());
  } catch (const zqv::host::HostError& error) {
    complain(std::string("cannot load the speech plug-in: ") + error.what() + " (set " +
             zqv::host::kPluginFolderVariable +
             " to the folder that holds ZQVSpeech.so and ZQVException.so)");
    return kFailed;
  }

  if (options.voiceListing != VoiceListing::kNone) {
    return listVoices(options.voiceListing, options.voiceLanguage);
  }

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

  if (options.phonemes) {
    int status = kDone;
    const std::optional<Framing> framed = framing(options, *text, &status);
    if (!framed) return status;
    const std::string phonemes =
        runtime
            .call(synthesizer, "phonemesFromText", {Value(framed->prefix + *text + framed->suffix)})
            .text();
    return writeStandardOutput(phonemes + "\n");
  }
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
