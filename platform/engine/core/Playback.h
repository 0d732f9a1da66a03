// The policy of speech aloud: synthesis is kept a little ahead of playback, events are released
// when the first sample they describe is heard, and stopping or pausing at a word or sentence
// boundary takes effect when playback reaches it. The scheduler thread ticks every utterance
// spoken aloud to release its events, act on its boundaries and end it once all is heard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "engine/audio/AudioOutput.h"
#include "engine/core/JobState.h"
#include "zqv/export.h"

namespace zqv::engine {

// An event waiting to be heard.
struct Timed {
  std::uint64_t frame = 0;
  int sentence = 0;             // for words: the index of the sentence the word is in
  std::size_t word = SIZE_MAX;  // for words: the index of the word
  SpeechEvent event;
};

// Where speech aloud stops or pauses at `boundary`: at the first word waiting to be heard (for
// a sentence boundary, the first word of a sentence after `heardSentence`, the sentence of the
// last word heard), once playback has reached `played`, its frame. Without such a word, at the
// end, once everything is synthesised and heard (`allHeard`).
struct BoundaryPoint {
  bool reached = false;
  std::optional<std::uint64_t> wordFrame;  // the frame of the word, when there is one
};
ZQV_PLATFORM_API BoundaryPoint boundaryPoint(const std::deque<Timed>& timed, Boundary boundary,
                                             int heardSentence, std::uint64_t played,
                                             bool allHeard);

class Playback final : public OutputPolicy {
 public:
  Playback(JobState& state, std::unique_ptr<audio::AudioStream> stream, int sampleRate);
  ~Playback() override;

  bool beforeWork(bool stopped, std::uint64_t framesOut) override;
  void prepared(const PreparedText& text, const Plan& plan) override;
  std::uint32_t minPieceCodePoints() const override { return 0; }
  bool worksOffEngineThread() const override { return false; }
  void synthesize(std::function<void()> next) override;
  bool pieceReady(std::size_t, const Plan&, const std::string&, const SynthParams&) override {
    return true;
  }
  std::unique_ptr<RecordedPiece> startPiece(std::size_t, const SynthParams&) override {
    return nullptr;
  }
  bool beforeOutput(std::uint64_t) override { return true; }
  bool write(const std::int16_t* samples, std::size_t count) override;
  bool holdsBack() const override { return false; }
  void endOfText(bool spokenToEnd, std::uint64_t framesOut) override;
  void dropAhead() override {}
  void tick() override;

 private:
  void stopAt(Boundary boundary) override ZQV_REQUIRES(state_.mutex);
  void stopAtFrame(std::optional<std::uint64_t>) override ZQV_REQUIRES(state_.mutex) {
    // What was heard is all there is.
    stopNow();
  }
  void pauseAt(Boundary boundary) override ZQV_REQUIRES(state_.mutex);
  bool resumeLocked() override ZQV_REQUIRES(state_.mutex);
  void settingsChanged() override ZQV_REQUIRES(state_.mutex);
  void settingsApplied() override ZQV_REQUIRES(state_.mutex) { settingsPending_ = false; }
  bool wantsWorkLocked() override ZQV_REQUIRES(state_.mutex);
  std::optional<std::uint64_t> runStart() override ZQV_REQUIRES(state_.mutex);
  void added(SpeechEvent ev, std::size_t word) override ZQV_REQUIRES(state_.mutex);
  bool cutsHere(bool newSentence) override ZQV_REQUIRES(state_.mutex);

  // Frames of audio queued and not yet played.
  double framesQueued() const ZQV_REQUIRES(state_.mutex);
  void stopNow() ZQV_REQUIRES(state_.mutex);
  void finish(bool spokenToEnd) ZQV_REQUIRES(state_.mutex);
  void restartAt(std::deque<Timed>::iterator next, std::uint64_t played) ZQV_REQUIRES(state_.mutex);

  // Paused: the stream is held. Paused at a boundary, `holdFrame` is the frame of the first word
  // not to be released until speech continues; none when every event heard may be released.
  struct Paused {
    std::optional<std::uint64_t> holdFrame;
  };

  const std::unique_ptr<audio::AudioStream> stream_ ZQV_PT_GUARDED_BY(state_.mutex);
  const int sampleRate_;
  // The text is a document (one piece, synthesised on a feeder thread). Set by the engine
  // thread when the text is prepared, before any feeder starts.
  bool document_ = false;

  std::optional<Paused> paused_ ZQV_GUARDED_BY(state_.mutex);
  std::optional<Boundary> stopAt_ ZQV_GUARDED_BY(state_.mutex);   // the boundary to stop at
  std::optional<Boundary> pauseAt_ ZQV_GUARDED_BY(state_.mutex);  // the boundary to pause at
  int heardSentence_ ZQV_GUARDED_BY(state_.mutex) = 0;    // the sentence of the last word heard
  std::deque<Timed> timed_ ZQV_GUARDED_BY(state_.mutex);  // events not yet heard, in order
  // New settings wait for the next word to be heard: what was synthesised from there on is
  // synthesised again with them.
  bool settingsPending_ ZQV_GUARDED_BY(state_.mutex) = false;
  // Everything is synthesised (until a restart). Independent of `feeding_`: a feeder may end
  // the text just before it ends itself, and a restart may come meanwhile.
  bool synthDone_ ZQV_GUARDED_BY(state_.mutex) = false;
  bool feeding_ ZQV_GUARDED_BY(state_.mutex) = false;  // a feeder thread synthesises the document
};

}  // namespace zqv::engine
