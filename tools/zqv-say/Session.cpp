#include "Session.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Messages.h"
#include "Signals.h"
#include "Speaker.h"
#include "zqv/sound_server.h"

namespace zqvsay {

using zqv::host::Object;
using zqv::host::Runtime;
using zqv::host::Value;

std::optional<Clock::time_point> gFirstStart;
double gAudioBefore = 0;
std::optional<AloudCaptions> gAloudCaptions;

namespace {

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

}  // namespace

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
  start_ = Clock::now();
  if (const int status = prepare(synthesizer); status != kDone) return status;
  if (const int status = checkSoundServer(); status != kDone) return status;

  // A FIFO is opened here first, waiting for its reader as long as it takes but ending at a
  // stop signal, so that the synthesizer's own opening finds the reader at once. The one held
  // here is closed once the render has begun, leaving the synthesizer's as the only writer.
  FileDescriptor readerHeld;
  if (const int status = waitForFifoReader(&readerHeld); status != kDone) return status;

  start_ = Clock::now();
  if (!gFirstStart) gFirstStart = start_;
  const bool started = startUtterance(0, 0, &url_);
  readerHeld = FileDescriptor();
  if (!started) return couldNotStart();
  // The synthesizer has the text now. Unless word events are shown or more utterances follow,
  // nothing here reads it again.
  if (parts_.size() == 1 && !options_.events && !highlighter_) {
    Utf16Positions released;  // takes the text's memory with it
    std::swap(text_, released);
  }

  speakUtterances();
  stopUtteranceAhead();
  endEvents();
  if (!textEnded_) {
    complain("the synthesizer did not finish after it was stopped");
    return kFailed;
  }
  audioSeconds_ = utteranceAudio_;
  gAudioBefore += audioSeconds_;
  if (captions_ && !writeAloudCaptions()) return kFailed;
  return outcome();
}

int Session::prepare(Object& synthesizer) {
  Runtime& runtime = Runtime::instance();
  makeDisplays();
  if (output_ == nullptr && gAloudCaptions) {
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
    if (output_ != nullptr) joined_ = std::make_unique<JoinedRender>(*output_);
  }
  return kDone;
}

void Session::makeDisplays() {
  if (options_.interactive) {
    highlighter_ = std::make_unique<WordHighlighter>(stdout, text_, useEscapes(options_));
  }
  const bool errorTerminal = isatty(STDERR_FILENO) == 1;
  if (options_.progress == ProgressMode::kOn ||
      (options_.progress == ProgressMode::kAuto && output_ != nullptr && errorTerminal &&
       !options_.interactive)) {
    const auto showAfter =
        options_.progress == ProgressMode::kOn ? Clock::duration::zero() : std::chrono::seconds(5);
    // On the terminal that shows the highlighted text, the bar is the line below the text.
    const bool shared = highlighter_ && useEscapes(options_) && sameTerminal();
    progress_ = std::make_unique<ProgressBar>(stderr, errorTerminal,
                                              countWords(text_.text(), !options_.literal), start_,
                                              showAfter, shared ? highlighter_.get() : nullptr);
  }
}

int Session::checkSoundServer() {
  // Speech aloud for a person: with no sound server it would play on the silent sink, which
  // nobody hears, so that is done only when asked for by name.
  sink_ = std::getenv("ZQV_AUDIO_SINK");
  automaticSink_ = sink_ == nullptr || *sink_ == '\0';
  if (output_ != nullptr || !automaticSink_) return kDone;
  const std::string problem = zqv::audio::soundServerProblem();
  if (problem.empty()) return kDone;
  complain("cannot speak aloud: no sound server answers (" + problem +
           "); start one (for example with \"pulseaudio --start\"), or ask for the silent "
           "sink on purpose with ZQV_AUDIO_SINK=null");
  return kFailed;
}

int Session::waitForFifoReader(FileDescriptor* readerHeld) {
  if (output_ == nullptr || output_->toStandardOutput || !isFifo(output_->finalPath)) {
    return kDone;
  }
  // A reader that is about to come (a pipeline starting up) is not worth a message.
  const auto announceAt = Clock::now() + std::chrono::milliseconds(500);
  bool announced = false;
  while ((*readerHeld = openFifoWithoutWaiting(output_->finalPath)).get() < 0) {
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
  return kDone;
}

int Session::couldNotStart() {
  complain(output_ != nullptr ? "could not start the render into " + output_->askedPath
                              : std::string("could not start speaking"));
  return kFailed;
}

bool Session::mustStop() const {
  return gStopSignal || outputFailed_ || (joined_ && joined_->failed());
}

bool Session::allEnded() const {
  return (!slots_[0].busy || slots_[0].ended) && (!slots_[1].busy || slots_[1].ended);
}

// The next utterance starts once a quarter of the one being spoken is written, so that the
// engine workers always have pieces to synthesise: the one being spoken runs out of pieces
// well before its last is written, and each utterance starts after the one before, so no two
// end together. Started at once, the one ahead would render so far ahead that the pieces of
// both cost more memory than a single render; what it renders meanwhile waits in the joined
// render, mostly on disk.
bool Session::nextDue() const {
  const Slot& now = slots_[current_];
  const UtteranceSpan& span = parts_[now.utterance];
  const std::size_t units =
      (now.utterance + 1 < parts_.size() ? parts_[now.utterance + 1].unitBegin : textUnits_) -
      span.unitBegin;
  return !stopDeadline_ && nextToStart_ < parts_.size() && !slots_[1 - current_].busy &&
         (now.finished || 4 * reached_ >= units);
}

// The event loop runs in short slices, so that a stop signal is seen within a twentieth of a
// second even while no event arrives.
void Session::speakUtterances() {
  Runtime& runtime = Runtime::instance();
  for (;;) {
    Slot& now = slots_[current_];
    unitOffset_ = parts_[now.utterance].unitBegin;
    // Once the synthesizers have been told to stop, only their finish ends a slice early.
    const bool stopping = stopDeadline_.has_value();
    runtime.runEventLoopUntil(
        [&] {
          return stopping ? now.finished || allEnded() : now.finished || mustStop() || nextDue();
        },
        0.05);
    if (progress_) progress_->update(Clock::now());
    flushLines();
    if (mustStop() && !stopDeadline_) stopSpeaking();
    if (stopDeadline_ && Clock::now() > *stopDeadline_) break;
    if (nextDue()) startNext();
    if (!now.finished) continue;
    if (endsTheText(now)) break;
    moveToUtteranceAhead();
  }
}

void Session::stopSpeaking() {
  stopSignal_ = gStopSignal;
  stopAsked_ = true;
  for (Slot& slot : slots_) {
    if (slot.busy && !slot.finished) Runtime::instance().call(slot.synthesizer, "stopSpeaking");
  }
  stopDeadline_ = Clock::now() + std::chrono::seconds(10);
}

void Session::startNext() {
  if (!startUtterance(1 - current_, nextToStart_, &url_)) {
    couldNotStart();
    stopAsked_ = true;
    Runtime::instance().call(slots_[current_].synthesizer, "stopSpeaking");
    stopDeadline_ = Clock::now() + std::chrono::seconds(10);
  }
  ++nextToStart_;
}

bool Session::endsTheText(Slot& now) {
  const bool last = now.utterance + 1 == parts_.size();
  bool ending = last || !now.finishedSpeaking || stopAsked_ || mustStop();
  if (joined_) {
    // The file ends with this utterance when the text does: what the utterance ahead has
    // rendered is left out, as its events are.
    const zqv::Status joined = joined_->endUtterance(!ending);
    if (!joined.ok() && renderError_.empty()) renderError_ = joined.message();
    if (!renderError_.empty()) now.finishedSpeaking = false;
    ending = ending || !now.finishedSpeaking;
  }
  now.busy = false;
  if (!ending) return false;
  textEnded_ = true;
  textFinish_ = now.finish;
  // A text stopped between two utterances was not spoken to its end.
  spokenToEnd_ = now.finishedSpeaking && last;
  if (!stopAsked_) stopSignal_ = gStopSignal;
  return true;
}

// The utterance ahead is the one spoken now: its events held back are handled first.
void Session::moveToUtteranceAhead() {
  const Slot& now = slots_[current_];
  if (now.finish) utteranceAudio_ += now.finish->audioSeconds;
  current_ = 1 - current_;
  unitOffset_ = parts_[slots_[current_].utterance].unitBegin;
  reached_ = 0;
  std::vector<std::function<void()>> heldBack = std::move(slots_[current_].heldBack);
  slots_[current_].heldBack.clear();
  for (const auto& handle : heldBack) handle();
}

// The utterance ahead of one that ended the text is stopped, and its audio left out.
void Session::stopUtteranceAhead() {
  if (!textEnded_ || !slots_[1 - current_].busy) return;
  Runtime& runtime = Runtime::instance();
  Slot& ahead = slots_[1 - current_];
  if (!ahead.finished) runtime.call(ahead.synthesizer, "stopSpeaking");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!ahead.ended && Clock::now() < deadline) {
    runtime.runEventLoopUntil([&] { return ahead.ended; }, 0.05);
  }
  ahead.heldBack.clear();
}

void Session::endEvents() {
  if (joined_) joined_->dropRest();
  if (textEnded_) {
    emitFinish(spokenToEnd_, textFinish_);
    if (textFinish_) utteranceAudio_ += textFinish_->audioSeconds;
  }
  flushLines();
  if (progress_) progress_->finish(Clock::now());
  if (highlighter_) {
    highlighter_->finish();
    if (std::ferror(stdout)) noteOutputFailure(errno);
  }
}

// What was heard of this text is captioned, whether it was spoken to its end or not.
bool Session::writeAloudCaptions() {
  int last = captions_->sentences - 1;
  for (const auto& word : captions_->words) last = std::max(last, word.sentence);
  captions_->sentences = last + 1;
  const zqv::Status written = zqv::audio::writeCaptionsFile(
      captions_->path,
      zqv::audio::captionsText(captions_->format, captions_->text, captions_->words, gAudioBefore));
  if (!written.ok()) {
    complain(written.message());
    return false;
  }
  return true;
}

// Whether the reader of the output went away: of standard output, or of the render's stream.
bool Session::readerWentAway() const {
  const bool render = output_ != nullptr;
  const std::string pipe = std::strerror(EPIPE);
  return (outputFailed_ && outputErrno_ == EPIPE) ||
         (render && output_->toStandardOutput && !spokenToEnd_ && standardOutputBroken()) ||
         (render && renderError_.size() >= pipe.size() &&
          renderError_.compare(renderError_.size() - pipe.size(), std::string::npos, pipe) == 0);
}

int Session::outcome() {
  const bool render = output_ != nullptr;
  // A reader that went away is no failure to report: the program ends quietly, as one killed by
  // SIGPIPE would, after finishing the file with what was spoken.
  if (readerWentAway() && !stopSignal_) {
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
  if (outputFailed_ && !stopSignal_) {
    complain(std::string("cannot write standard output: ") + std::strerror(outputErrno_));
  }
  const bool stopped = stopSignal_ != 0 || outputFailed_;
  if (!spokenToEnd_ && !stopped) return reportUnfinished();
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
  if (stopSignal_) return 128 + stopSignal_;
  if (outputFailed_) return kFailed;
  return status;
}

int Session::reportUnfinished() {
  if (output_ != nullptr) {
    complain(renderError_.empty()
                 ? "the render into " + output_->askedPath + " failed; nothing was written"
             : output_->toStandardOutput ? renderError_
                                         : renderError_ + "; nothing was written");
  } else if ((automaticSink_ || std::string(sink_) != "null") &&
             !zqv::audio::soundServerProblem().empty()) {
    complain("the sound server went away; speaking stopped before the end of the text");
  } else {
    complain("speaking failed before the end of the text");
  }
  return kFailed;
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

}  // namespace zqvsay
