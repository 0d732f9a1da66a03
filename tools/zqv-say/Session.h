// One text spoken by zqv-say, aloud or into a file: the synthesizers that speak it, the event
// handlers and what they show, and the exit status it ends with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Display.h"
#include "JoinedRender.h"
#include "Options.h"
#include "Output.h"
#include "Text.h"
#include "Utterances.h"
#include "zqv/captions.h"
#include "zqv/host/Runtime.h"
#include "zqv/speech_events.h"

namespace zqvsay {

using Clock = std::chrono::steady_clock;

// When the first text began to be spoken: event times count from it, also over the lines of
// standard input spoken one after the other.
extern std::optional<Clock::time_point> gFirstStart;

// Seconds of audio of the texts spoken before this one: the "audio" times of --events and the
// captions of speech aloud run on over the lines of standard input, as they are heard.
extern double gAudioBefore;

// Captions of speech aloud (--subtitles without -o), gathered from the word events over every
// text spoken and written again after each, so that they hold all that was heard.
struct AloudCaptions {
  std::string path;
  zqv::audio::CaptionFormat format;
  std::u16string text;  // the texts spoken, one line each
  std::vector<zqv::audio::CaptionWord> words;
  int sentences = 0;  // of the texts before the current one
};
extern std::optional<AloudCaptions> gAloudCaptions;

// Everything that happens while one text is spoken: the event handlers and what they show.
//
// A long render with word events is spoken as several utterances (see Utterances.h) on two
// synthesizers in turn: once one has written a quarter of its utterance, the other begins the next,
// so the engine workers never run dry at a join. The events of the utterance ahead are held
// back and handled once every event of the one before it was; its samples wait in the joined
// render.
class Session {
 public:
  using Object = zqv::host::Object;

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

  // The steps of run(), in their order. Those that answer a status answer kDone to go on.
  // The displays, the captions of speech aloud, the utterances and their synthesizers.
  int prepare(Object& synthesizer);
  void makeDisplays();
  // Speech aloud on the automatic sink needs a sound server.
  int checkSoundServer();
  // A render into a FIFO waits for its reader, which `readerHeld` then holds.
  int waitForFifoReader(FileDescriptor* readerHeld);
  int couldNotStart();
  // Runs the event loop until the text has ended, or until the synthesizers told to stop have
  // not finished in time.
  void speakUtterances();
  bool mustStop() const;
  bool allEnded() const;
  // Whether the utterance after the one being spoken starts now.
  bool nextDue() const;
  void stopSpeaking();
  void startNext();
  // Handles the finish of the utterance being spoken; true when the text ends with it.
  bool endsTheText(Slot& now);
  void moveToUtteranceAhead();
  void stopUtteranceAhead();
  // The last events of the text: its finish, then the progress bar and the highlighted text.
  void endEvents();
  bool writeAloudCaptions();
  bool readerWentAway() const;
  // The exit status of the text spoken, with the message that goes with it.
  int outcome();
  int reportUnfinished();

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
  bool outputFailed_ = false;    // standard output (events, -i) could not be written
  int outputErrno_ = 0;          // and why
  std::string renderError_;      // why the render's output failed, as the synthesizer said
  std::string lines_;            // --events lines not yet written
  double utteranceAudio_ = 0;    // seconds of audio of this text's utterances before the current
  double audioSeconds_ = 0;      // how much audio the finish said there was, over the utterances
  const char* sink_ = nullptr;   // ZQV_AUDIO_SINK as it was when speaking began
  bool automaticSink_ = true;    // and whether it leaves the sink to the sound server
  std::string url_;              // where the utterance started last renders
  std::size_t nextToStart_ = 1;  // the first utterance not started yet
  int stopSignal_ = 0;           // the stop signal that ended the text, or 0
  bool stopAsked_ = false;       // the synthesizers were told to stop
  std::optional<Clock::time_point> stopDeadline_;  // and by when they must have finished
  bool textEnded_ = false;             // the last utterance spoken, or the one that ended the text
  bool spokenToEnd_ = false;           // and whether the text was spoken to its end
  Delivered textFinish_;               // where that utterance's finish was in its audio
  AloudCaptions* captions_ = nullptr;  // speech aloud with --subtitles
  std::size_t captionsBase_ = 0;       // where this text begins in the captions' text
  void noteOutputFailure(int cause) {
    if (outputFailed_) return;
    outputFailed_ = true;
    outputErrno_ = cause;
  }
};

}  // namespace zqvsay
