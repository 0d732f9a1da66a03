// What an utterance's synthesis and its output policy share: the utterance's lock, its life
// stage, its settings, where synthesis goes on after a cut, and the delivery of its events.
//
// The synthesis (SpeechCore.cpp) is the same aloud and into a file; what differs is the policy
// that takes its output: playback keeps speech aloud a little ahead of what is heard and times
// its events by playback (Playback.h), a render writes the file as fast as the engine goes and
// holds or cuts it when paused (Render.h). Both reach this state through a reference and take
// its lock themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/api/Engine.h"
#include "engine/core/PiecesAhead.h"
#include "engine/core/Plan.h"
#include "engine/core/SpeechCore.h"
#include "internal/ThreadSafety.h"

namespace zqv::engine {

// Where the utterance is in its life. It starts speaking; a stop makes it stopping, and its
// finish, posted at once aloud and by the render's thread for a file, makes it stopped; a finish
// without a stop (spoken to the end, or failed) makes it finished.
enum class Stage {
  kSpeaking,  // synthesised, played or rendered
  kStopping,  // stopped; a file render's thread has still to end the file
  kStopped,   // ended by a stop
  kFinished,  // ended otherwise
};

// Where synthesis goes on after it was cut short at a word: from `word`, with the settings of
// the moment. The piece that holds the word is synthesised again from its start (so that the
// engine reads its text and commands as before), and its samples and events are dropped until
// the engine reports that word.
struct Resume {
  std::size_t word = 0;
  // Samples of the word already heard when the restart came, dropped as well so that what is
  // heard goes on from the same point of the word.
  std::uint64_t heardOfWord = 0;
};

// The engine is given the clamped values; a text with embedded commands also holds prosody
// relative to the settings as they were set.
bool settingsChangeSynthesis(const SpeechSettings& before, const SpeechSettings& after,
                             bool settingsInInput);

class JobState {
 public:
  JobState(SpeechEventSink sink, const SpeechSettings& settings)
      : settings(settings), sink_(std::move(sink)) {}
  JobState(const JobState&) = delete;
  JobState& operator=(const JobState&) = delete;

  Mutex mutex;  // the utterance's lock: guards what follows and the policies' shared state
  SpeechSettings settings ZQV_GUARDED_BY(mutex);
  // The synthesis failed (the engine, the stream or the file): what was made is still heard,
  // and the finish says NO.
  bool failed ZQV_GUARDED_BY(mutex) = false;
  // The engine input depends on the settings (an SSML document, or a text not yet prepared).
  bool settingsInInput ZQV_GUARDED_BY(mutex) = false;
  // New settings apply from the next word synthesised: the synthesis is cut there.
  bool cutForSettings ZQV_GUARDED_BY(mutex) = false;
  // Where synthesis goes on after a cut or a restart.
  std::optional<Resume> resume ZQV_GUARDED_BY(mutex);
  // Bumped by a restart, which cancels the synthesis running; the generation of that synthesis.
  std::uint64_t generation ZQV_GUARDED_BY(mutex) = 0;
  std::uint64_t runGeneration ZQV_GUARDED_BY(mutex) = 0;

  bool speaking() const ZQV_REQUIRES(mutex) { return stage_ == Stage::kSpeaking; }
  // The finish was posted: nothing more is said or done for the utterance.
  bool ended() const ZQV_REQUIRES(mutex) {
    return stage_ == Stage::kStopped || stage_ == Stage::kFinished;
  }
  // The utterance was stopped, whether or not its finish was posted yet.
  bool stopAsked() const ZQV_REQUIRES(mutex) {
    return stage_ == Stage::kStopping || stage_ == Stage::kStopped;
  }
  // The synthesis in progress was superseded by a restart.
  bool cancelled() const ZQV_REQUIRES(mutex) { return generation != runGeneration; }

  // While speaking (the callers see to that): the utterance is stopped, not yet finished.
  void beginStop() ZQV_REQUIRES(mutex) { stage_ = Stage::kStopping; }
  // Changes the settings; true when the utterance speaks and the change changes what the
  // engine is given.
  template <class F>
  bool changeSettings(F&& change) ZQV_REQUIRES(mutex) {
    const SpeechSettings before = settings;
    change(settings);
    return speaking() && settingsChangeSynthesis(before, settings, settingsInInput);
  }

  // Hands an event on, unless the utterance has ended.
  void emit(const SpeechEvent& ev) ZQV_REQUIRES(mutex);
  // Posts the finish, at `frame` of the utterance's audio, and ends the utterance.
  void finish(bool spokenToEnd, std::uint64_t frame, bool fileKept) ZQV_REQUIRES(mutex);

 private:
  const SpeechEventSink sink_;
  Stage stage_ ZQV_GUARDED_BY(mutex) = Stage::kSpeaking;
};

// What differs between speaking aloud and rendering into a file. The synthesis calls it
// without holding the utterance's lock; it takes the lock itself, and its hooks marked so run
// with the lock held.
class OutputPolicy {
 public:
  explicit OutputPolicy(JobState& state) : state_(state) {}
  virtual ~OutputPolicy() = default;
  OutputPolicy(const OutputPolicy&) = delete;
  OutputPolicy& operator=(const OutputPolicy&) = delete;

  // ---- Any thread ----
  void stop(Boundary boundary) ZQV_EXCLUDES(state_.mutex);
  // See Utterance::stopWhereDelivered.
  void stopWhereDelivered(const std::function<std::optional<std::uint64_t>()>& undelivered)
      ZQV_EXCLUDES(state_.mutex);
  void pause(Boundary boundary) ZQV_EXCLUDES(state_.mutex);
  // True when the utterance was paused: the engine thread may have work again.
  bool resume() ZQV_EXCLUDES(state_.mutex);
  template <class F>
  void changeSettings(F&& change) ZQV_EXCLUDES(state_.mutex) {
    MutexLock lock(state_.mutex);
    if (state_.changeSettings(change)) settingsChanged();
  }

  // ---- Engine thread (or a feeder or turn thread while the engine thread leaves the job
  // alone) ----
  bool wantsWork() ZQV_EXCLUDES(state_.mutex);
  // Whether the utterance's turns run on a turn thread of the core rather than on the engine
  // thread (a render whose engine takes calls from several threads): its file is then written
  // and finished beside the other renders', not after them.
  virtual bool worksOffEngineThread() const = 0;
  // Before the work of a turn: false when there is nothing to synthesise (the utterance was
  // stopped, or its output failed).
  virtual bool beforeWork(bool stopped, std::uint64_t framesOut) = 0;
  // The text was prepared and planned.
  virtual void prepared(const PreparedText& text, const Plan& plan) = 0;
  // A render joins sentences into pieces of at least this many code points.
  virtual std::uint32_t minPieceCodePoints() const = 0;
  // Runs `next`, which synthesises the next piece; aloud, a document is synthesised on a
  // feeder thread of its own.
  virtual void synthesize(std::function<void()> next) = 0;
  // Whether piece `index` may be synthesised now (a render waits for a piece synthesised ahead).
  virtual bool pieceReady(std::size_t index, const Plan& plan, const std::string& input,
                          const SynthParams& params) = 0;
  // Piece `index` starts: its record if it was synthesised ahead with `params`.
  virtual std::unique_ptr<RecordedPiece> startPiece(std::size_t index,
                                                    const SynthParams& params) = 0;
  // Synthesis goes on from a word: the settings of now, which nothing waits for any more.
  SpeechSettings settingsForResume() ZQV_EXCLUDES(state_.mutex);
  // A run of synthesis starts: where its output goes on, when that is not where the last one
  // ended (aloud, a restart dropped what was queued).
  std::optional<std::uint64_t> startRun() ZQV_EXCLUDES(state_.mutex);
  // The engine gives more output, an event for the output at `frame`: false when the synthesis
  // is to end.
  virtual bool beforeOutput(std::uint64_t frame) = 0;
  // Whether the synthesis goes on (it was neither cancelled nor stopped, or it was stopped and
  // the policy still writes what came before the stop).
  bool goesOn() ZQV_EXCLUDES(state_.mutex);
  // Samples kept from the engine: false when the synthesis is to end.
  virtual bool write(const std::int16_t* samples, std::size_t count) = 0;
  // An event for the audio at `ev.frame`; `word` is the index of the word for a word event.
  void add(SpeechEvent ev, std::size_t word) ZQV_EXCLUDES(state_.mutex);
  // The engine reached `word` (in a sentence after the last word synthesised when
  // `newSentence`): true when synthesis is to be cut there and go on from the word later.
  bool cutsAtWord(std::size_t word, bool newSentence) ZQV_EXCLUDES(state_.mutex);
  // Output is held back: the end of the pieces is not the end of the text yet.
  virtual bool holdsBack() const = 0;
  // Every piece is done (or the synthesis failed or was stopped).
  virtual void endOfText(bool spokenToEnd, std::uint64_t framesOut) = 0;
  // Drops what was asked for ahead (at the end of the process).
  virtual void dropAhead() = 0;

  // ---- Scheduler thread ----
  virtual void tick() = 0;

 protected:
  // Under the lock, while speaking.
  virtual void stopAt(Boundary boundary) ZQV_REQUIRES(state_.mutex) = 0;
  // Stops at once, the output ending at `frame` or, with nothing, at the next event.
  virtual void stopAtFrame(std::optional<std::uint64_t> frame) ZQV_REQUIRES(state_.mutex) = 0;
  // Under the lock, once stopped: whether the policy still writes (up to where it stops).
  virtual bool writesAfterStop() ZQV_REQUIRES(state_.mutex) { return false; }
  virtual void pauseAt(Boundary boundary) ZQV_REQUIRES(state_.mutex) = 0;
  // Under the lock: the boundaries asked for are dropped; true when it was paused.
  virtual bool resumeLocked() ZQV_REQUIRES(state_.mutex) = 0;
  // Under the lock, while speaking: the settings changed what the engine is to be given.
  virtual void settingsChanged() ZQV_REQUIRES(state_.mutex) = 0;
  // Under the lock: synthesis goes on with the settings of now.
  virtual void settingsApplied() ZQV_REQUIRES(state_.mutex) = 0;
  // Under the lock, the utterance not ended.
  virtual bool wantsWorkLocked() ZQV_REQUIRES(state_.mutex) = 0;
  virtual std::optional<std::uint64_t> runStart() ZQV_REQUIRES(state_.mutex) = 0;
  // Under the lock, while speaking and not cancelled.
  virtual void added(SpeechEvent ev, std::size_t word) ZQV_REQUIRES(state_.mutex) = 0;
  // Under the lock: whether the policy cuts the synthesis at the word the engine reached.
  virtual bool cutsHere(bool newSentence) ZQV_REQUIRES(state_.mutex) = 0;

  JobState& state_;
};

// How often the engine's side looks again while it waits for playback to catch up.
inline constexpr auto kEngineIdleTick = std::chrono::milliseconds(5);

// The speech core's threads, for the policies.
void wakeEngineThread();
// Runs `feed` on a thread of its own, which the core waits for when the process ends.
void runFeeder(std::function<void()> feed);
// True once the process is ending: every wait of the engine's side gives up.
bool engineQuitting();
void logSpeechLine(const std::string& text);

}  // namespace zqv::engine
