// The speech core: one engine thread for the whole process, which owns every engine call and
// serves all utterances from a queue, and one scheduler thread, which releases the events of
// utterances spoken aloud when their first sample is heard.
//
// An utterance's text is prepared on the engine thread and synthesised in pieces (sentences,
// and shorter parts of very long sentences), one piece at a time per turn, round-robin over
// the utterances that need audio. An utterance spoken aloud is kept only a few seconds ahead of
// playback, so memory stays bounded whatever the text's length and one long text does not hold
// back the others. An utterance rendered into a file is synthesised as fast as the engine goes,
// and its events are released as soon as the audio they describe is written. Where the engine
// takes calls from several threads, a render's turns (its text prepared, a piece written, its
// file finished) run on turn threads of the core that the engine thread hands them to, one turn
// of a render at a time: several renders write and finish their files at once, none waits for
// the others' files.
//
// Rate and volume changes take effect from the next word. Aloud, the words synthesised ahead
// but not heard yet were made with the old settings: when playback reaches the first of them
// (the end of the word being heard, the boundary that stopping at a word uses), the queued audio
// is dropped, the synthesis ahead is cancelled, and the text is synthesised again from that word
// with the new settings. Into a file, and aloud when nothing unheard is queued, the synthesis is
// cut at the next word the engine reports and goes on from that word. Going on from a word means
// synthesising the piece that holds it again from its start, with the settings of now, and
// dropping samples and events until the engine reports the word: the engine reads the text
// before the word as before, so the state that embedded commands set is right, and the events
// go on from the word without announcing a word twice. A text with embedded commands or an SSML
// document is one piece, prepared again for the new settings, so going on from a word in it
// means synthesising what comes before the word again (at synthesis speed) without using it.
// Changes that do not change what the engine is given (a rate beyond its limits made more so)
// do nothing.
//
// Pausing aloud holds the stream, at once or when playback reaches the boundary. A file render
// paused at a word or sentence boundary is cut at the first word the engine reports beyond it
// and goes on from that word; paused at once, it writes and releases nothing more, holds back
// what the engine gives up to the next word, and is cut there. Stopping discards what was not
// heard and ends the synthesis by answering false to the engine. A stop can also end where the
// events delivered end (stopWhereDelivered): whoever receives the events learns of nothing
// after the stop, and a render's file ends where the first event not delivered is, so that the
// events delivered describe what the file holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/Engine.h"
#include "engine/audio/AudioFile.h"
#include "engine/audio/AudioOutput.h"
#include "engine/text/PreparedText.h"
#include "engine/voices/VoiceCatalogue.h"
#include "zqv/export.h"

namespace zqv::engine {

struct SpeechEvent {
  enum class Kind { kWord, kPhoneme, kSync, kError, kFinish };
  Kind kind = Kind::kFinish;
  TextRange range;           // kWord: the word, in UTF-16 units of the text
  std::uint16_t opcode = 0;  // kPhoneme
  std::uint32_t index = 0;   // kError: UTF-16 index of the fault; the text's length when the
                             // output failed (the file could not be written)
  std::u16string message;    // kSync, kError
  bool spokenToEnd = false;  // kFinish: true when the text was spoken to its end
  // Where the event is in the utterance's audio, in frames at the engine's rate from its start
  // (aloud, the stream position, which is the timeline as heard); for the kFinish of a file
  // render, the length of its audio, and aloud, the end of what was heard. Captions are timed
  // by it.
  std::uint64_t frame = 0;
  std::int32_t sentence = 0;  // kWord: the index of the sentence that holds the word
  bool fileKept = false;      // kFinish of a file render: the file is in place (also stopped)
};

// Receives an utterance's events, in order, each exactly once, the finish event last. It is
// called on the core's threads (or in the thread that calls stop), with the utterance's lock
// held: it must only hand the event on (post it), never call back into the utterance.
using SpeechEventSink = std::function<void(const SpeechEvent&)>;

enum class Boundary { kImmediate = 0, kWord = 1, kSentence = 2 };
// 1 and 2 are the word and sentence boundaries; anything else is immediate.
inline Boundary boundaryFromInt(int value) {
  return value == 1 ? Boundary::kWord : value == 2 ? Boundary::kSentence : Boundary::kImmediate;
}

// What the engine thread knows about the engine in use.
struct EngineSnapshot {
  Engine* engine = nullptr;  // null when speech is not available
  std::string error;         // why, when it is not
  int sampleRate = 0;
  std::shared_ptr<const VoiceCatalogue> catalogue;  // never null
};

// The text of an utterance, UTF-16, which the core reads in place while it speaks: either its own
// copy, or text that another object holds (the platform's string object, not copied again for a
// long text), kept alive by `owner`. Copies share the text.
class UtteranceText {
 public:
  UtteranceText() = default;
  UtteranceText(std::u16string text)
      : owner_(std::make_shared<const std::u16string>(std::move(text))),
        view_(*static_cast<const std::u16string*>(owner_.get())) {}
  UtteranceText(const char16_t* text) : UtteranceText(std::u16string(text)) {}
  UtteranceText(std::u16string_view text, std::shared_ptr<const void> owner)
      : owner_(std::move(owner)), view_(text) {}

  std::u16string_view view() const { return view_; }
  operator std::u16string_view() const { return view_; }
  std::size_t size() const { return view_.size(); }

 private:
  std::shared_ptr<const void> owner_;
  std::u16string_view view_;
};

struct SpeakRequest {
  UtteranceText text;
  VoiceChoice voice;
  SpeechSettings settings;
  // Exactly one of the two: a stream to speak aloud, or a file to render into.
  std::unique_ptr<audio::AudioStream> stream;
  std::unique_ptr<audio::AudioFileWriter> file;
  SpeechEventSink sink;
};

class Utterance {
 public:
  virtual ~Utterance() = default;
  virtual void stop(Boundary boundary) = 0;
  // Stops at once, where the events that were delivered end. `undelivered` is called with the
  // utterance's lock held, so that no event reaches the sink meanwhile: it drops the events
  // handed to the sink and not yet delivered, and answers the frame of the first of them, or
  // nothing when every event was delivered. No word, phoneme or sync event is handed on after
  // it. Aloud, speech ends now. A render's file ends at that frame (as far as the audio not yet
  // written allows, kRenderSecondsHeldBack; never before the audio written), or, with nothing,
  // where the next event that the engine reports is. Nothing happens (and `undelivered` is not
  // called) once the utterance has ended.
  virtual void stopWhereDelivered(
      const std::function<std::optional<std::uint64_t>()>& undelivered) = 0;
  virtual void pause(Boundary boundary) = 0;
  virtual void resume() = 0;
  virtual void setRate(float wordsPerMinute) = 0;
  virtual void setVolume(float volume) = 0;
};

// The engine in use and its voices. Cheap after the first call: answered from a cache that is
// renewed only when the engine in use or its voices change.
ZQV_PLATFORM_API EngineSnapshot engineSnapshot();

// Starts speaking. The request's engine is the one `snapshot` names. Never blocks on the
// engine: the text is prepared on the engine thread.
ZQV_PLATFORM_API std::shared_ptr<Utterance> speak(const EngineSnapshot& snapshot,
                                                  SpeakRequest request);

// The phonemes of `text` spoken with `voice` and `settings`, in `notation`: those of the engine
// input that speaking it would give (commands carried out, SSML read, phoneme input as it is);
// runs on the engine thread.
ZQV_PLATFORM_API std::string textToPhonemes(const EngineSnapshot& snapshot,
                                            const VoiceChoice& voice, std::u16string_view text,
                                            const SpeechSettings& settings,
                                            PhonemeNotation notation = PhonemeNotation::kEngine);

// The rate and volume given to the engine for what a synthesizer was set to: the rate is
// clamped to espeak-ng's 80-2000 words per minute (175 for NaN; past 450 espeak-ng speeds its
// speech up as a whole), the volume to 0-1 as 0-100.
ZQV_PLATFORM_API int engineRate(float wordsPerMinute);
ZQV_PLATFORM_API int engineVolume(float volume);

// Seconds of audio that an utterance spoken aloud is synthesised ahead of playback.
inline constexpr double kSecondsAhead = 2.0;
// Seconds of audio that a render holds back from its file, at least, so that a stop where the
// events delivered end can still end the file there when delivery is behind the render.
inline constexpr double kRenderSecondsHeldBack = 5.0;

// Receives each run of samples that an utterance spoken aloud queues on its stream, with the
// stream position where the run starts. A run that starts before the end of what was queued
// replaces everything queued from there on (that part was dropped before it was played), so
// the runs laid out by position are what is heard. Called on the engine thread with the
// utterance's lock held: it must only copy. Null ends it. (The testing library's sample tap is
// the one observer.)
using AloudSamplesObserver =
    std::function<void(std::uint64_t frame, const std::int16_t* samples, std::size_t frames)>;
ZQV_PLATFORM_API void setAloudSamplesObserver(AloudSamplesObserver observer);

}  // namespace zqv::engine
