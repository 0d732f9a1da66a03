#include "engine/core/SpeechCore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/core/Phonemes.h"
#include "engine/core/PiecesAhead.h"
#include "engine/core/Plan.h"
#include "engine/core/SpeakingLock.h"
#include "engine/worker/WorkerPool.h"
#include "internal/Console.h"
#include "internal/ThreadSafety.h"

namespace zqv::engine {
namespace {

using Clock = std::chrono::steady_clock;

// An SSML document is one piece: inside it the engine thread waits while the utterance is
// this far ahead of playback.
constexpr double kSecondsAheadInsidePiece = 6.0;
constexpr auto kSchedulerTick = std::chrono::milliseconds(3);
constexpr auto kEngineIdleTick = std::chrono::milliseconds(5);

void logLine(const std::string& text) {
  zqv::platform::consoleWriteLine(zqv::platform::ConsoleKind::kLog, text);
}

// The code point of the engine input that stands for UTF-16 offset `offset` of the text.
std::uint32_t inputCodePoint(const PreparedText& prepared, std::uint32_t offset) {
  const auto& map = prepared.inputToOriginal;
  return std::uint32_t(std::lower_bound(map.begin(), map.end(), offset) - map.begin());
}

Mutex gTapMutex;
std::shared_ptr<const AloudSamplesObserver> gTap ZQV_GUARDED_BY(gTapMutex);
std::atomic<bool> gTapSet{false};

void tapSamples(std::uint64_t frame, const std::int16_t* samples, std::size_t frames) {
  if (!gTapSet.load(std::memory_order_acquire)) return;
  std::shared_ptr<const AloudSamplesObserver> tap;
  {
    MutexLock lock(gTapMutex);
    tap = gTap;
  }
  if (tap) (*tap)(frame, samples, frames);
}

struct Timed {
  std::uint64_t frame = 0;
  int sentence = 0;             // for words: the index of the sentence the word is in
  std::size_t word = SIZE_MAX;  // for words: the index of the word
  SpeechEvent event;
};

class Job;

class Core {
 public:
  Core();
  ~Core();
  EngineSnapshot snapshot();
  std::shared_ptr<Utterance> start(const EngineSnapshot& snapshot, SpeakRequest request);
  std::string phonemes(const EngineSnapshot& snapshot, const VoiceChoice& voice,
                       const std::string& text, PhonemeNotation notation);
  void wakeEngine() { engineCv_.notify_all(); }
  // Runs `feed` on a thread of its own, which the core waits for when the process ends.
  void runFeeder(std::function<void()> feed);
  // True once the process is ending: every wait of the engine thread gives up.
  bool quitting() const { return quitting_.load(std::memory_order_acquire); }

 private:
  template <class F>
  auto onEngineThread(F&& f) -> decltype(f());
  void engineLoop();
  void schedulerLoop();

  Mutex mutex_;  // guards the queues, the job lists and the snapshot cache
  std::condition_variable engineCv_;
  std::condition_variable schedulerCv_;
  std::deque<std::function<void()>> tasks_ ZQV_GUARDED_BY(mutex_);
  // Every unfinished job (engine thread's list), and the jobs spoken aloud (scheduler's list).
  std::vector<std::shared_ptr<Job>> jobs_ ZQV_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Job>> aloud_ ZQV_GUARDED_BY(mutex_);
  std::size_t roundRobin_ ZQV_GUARDED_BY(mutex_) = 0;
  bool quit_ ZQV_GUARDED_BY(mutex_) = false;
  std::atomic<bool> quitting_{false};  // set first when the process ends, read without the lock
  std::size_t feeders_ ZQV_GUARDED_BY(mutex_) = 0;  // feeder threads running
  std::condition_variable feedersCv_;
  EngineSnapshot cache_ ZQV_GUARDED_BY(mutex_);
  Engine* cacheEngine_ ZQV_GUARDED_BY(mutex_) = nullptr;
  std::uint64_t cacheGeneration_ ZQV_GUARDED_BY(mutex_) = 0;
  bool cacheValid_ ZQV_GUARDED_BY(mutex_) = false;
  std::thread engineThread_;
  std::thread schedulerThread_;
};

Core& core();

class Job final : public Utterance, public SynthOutput, public std::enable_shared_from_this<Job> {
 public:
  Job(const EngineSnapshot& snapshot, SpeakRequest request)
      : engine_(snapshot.engine),
        sampleRate_(snapshot.sampleRate),
        text_(std::move(request.text)),
        voice_(std::move(request.voice)),
        sink_(std::move(request.sink)),
        stream_(std::move(request.stream)),
        file_(std::move(request.file)),
        settings_(request.settings) {
    if (aloud()) beginSpeakingAloud();
  }
  ~Job() override {
    // The finish releases the lock of speech aloud; an utterance dropped unfinished does here.
    if (aloud() && !ended()) endSpeakingAloud();
  }

  bool aloud() const { return stream_ != nullptr; }

  // ---- Utterance: any thread ----
  void stop(Boundary boundary) override {
    MutexLock lock(mutex_);
    if (stage_ != Stage::kSpeaking) return;
    if (aloud() && boundary != Boundary::kImmediate) {
      stopBoundary_ = boundary;
      return;
    }
    stopNow();
  }
  void pause(Boundary boundary) override {
    MutexLock lock(mutex_);
    if (stage_ != Stage::kSpeaking) return;
    if (boundary != Boundary::kImmediate) {
      // Aloud, the scheduler holds playback when the boundary is heard; in a file, the engine
      // thread cuts the synthesis when it reaches the boundary.
      (aloud() ? pauseBoundary_ : filePauseBoundary_) = boundary;
      return;
    }
    paused_ = true;
    if (aloud()) stream_->setPaused(true);
  }
  void resume() override {
    {
      MutexLock lock(mutex_);
      pauseBoundary_.reset();
      filePauseBoundary_.reset();
      if (!paused_) return;
      paused_ = false;
      holdFrame_.reset();
      if (aloud()) stream_->setPaused(false);
    }
    core().wakeEngine();
  }
  void setRate(float wordsPerMinute) override {
    changeSettings([&](SpeechSettings& s) { s.rateWordsPerMinute = wordsPerMinute; });
  }
  void setVolume(float volume) override {
    changeSettings([&](SpeechSettings& s) { s.volume = volume; });
  }

  // ---- Engine thread ----
  bool finished() {
    MutexLock lock(mutex_);
    return ended();
  }
  // True when the engine thread has work for this job now.
  bool wantsWork() {
    MutexLock lock(mutex_);
    if (ended() || feeding_) return false;
    // A stopped file render still has to be finished.
    if (stage_ == Stage::kStopping) return !aloud();
    if (!aloud()) {
      if (paused_ || (synthDone_ && !resume_)) return false;
      // The next piece is being synthesised ahead: nothing to do until it is done.
      return resume_ || !ahead_ || nextPiece_ >= plan_.pieces.size() ||
             !ahead_->requested(nextPiece_) || ahead_->ready(nextPiece_);
    }
    // Aloud, a pause holds the stream; synthesis may go on up to the usual distance ahead.
    if (synthDone_ && !resume_) return false;
    return double(stream_->framesWritten() - stream_->framesPlayed()) < kSecondsAhead * sampleRate_;
  }
  // The pieces asked for ahead and not yet taken are dropped (at the end of the process).
  void dropAhead() {
    if (ahead_) ahead_->clear();
  }
  void work() {
    bool stopped;
    std::optional<Resume> resume;
    {
      MutexLock lock(mutex_);
      stopped = stopAsked();
      resume.swap(resume_);
    }
    if (stopped) {
      if (!aloud()) endFile(false);
      return;
    }
    if (holding_ && !writeHeld()) {
      endFile(false);
      return;
    }
    if (!prepared_) {
      prepare();
      return;
    }
    if (aloud() && prepared_text_.ssml) {
      // A document is one piece, which waits inside itself while it is far ahead of playback
      // (or paused): it is synthesised on a feeder thread of its own, so that the engine thread
      // goes on serving the other utterances meanwhile. This job has no work for the engine
      // thread until the feeder is done.
      {
        MutexLock lock(mutex_);
        feeding_ = true;
      }
      core().runFeeder([self = shared_from_this(), resume] {
        self->synthesizeNext(resume);
        MutexLock lock(self->mutex_);
        self->feeding_ = false;
      });
      return;
    }
    synthesizeNext(resume);
  }

  // ---- Scheduler thread ----
  void tick() {
    MutexLock lock(mutex_);
    if (ended()) return;
    if (aloud() && stream_->failed()) {
      // Nothing more can be heard (the sound server went away): the utterance ends now.
      if (!failed_) logLine("Speech stopped: " + stream_->lastError());
      failed_ = true;
      timed_.clear();
      finish(false);
      return;
    }
    const std::uint64_t played = stream_->framesPlayed();
    if (stopBoundary_ || pauseBoundary_) {
      const Boundary boundary = stopBoundary_ ? *stopBoundary_ : *pauseBoundary_;
      bool reached = false;
      bool found = false;
      std::uint64_t at = 0;
      for (const Timed& t : timed_) {
        if (t.event.kind != SpeechEvent::Kind::kWord) continue;
        if (boundary == Boundary::kSentence && t.sentence <= heardSentence_) continue;
        found = true;
        reached = t.frame <= played;
        at = t.frame;
        break;
      }
      if (!found && synthDone_ && played >= stream_->framesWritten()) reached = true;
      if (reached) {
        if (stopBoundary_) {
          stopNow();
          return;
        }
        pauseBoundary_.reset();
        paused_ = true;
        holdFrame_ = found ? std::optional<std::uint64_t>(at) : std::nullopt;
        stream_->setPaused(true);
        return;
      }
    }
    if (settingsPending_ && !stopBoundary_) {
      // New settings apply from the word after the one being heard: the first word not yet
      // released. Once playback reaches it, what was synthesised from there on is dropped and
      // synthesised again. Without such a word, none of what is queued is to be spoken again:
      // the engine applies the settings at the next word it synthesises.
      auto next = std::find_if(timed_.begin(), timed_.end(), [](const Timed& t) {
        return t.event.kind == SpeechEvent::Kind::kWord;
      });
      if (next == timed_.end()) {
        settingsPending_ = false;
        cutForSettings_ = true;
      } else if (next->frame <= played) {
        restartAt(next, played);
        return;
      }
    }
    // An event is due once the first sample it describes has been played. Paused at a
    // boundary, nothing beyond it is released until speech continues.
    const std::uint64_t due = paused_ && holdFrame_ ? std::min(played, *holdFrame_) : played;
    while (!timed_.empty() && timed_.front().frame < due) {
      Timed t = std::move(timed_.front());
      timed_.pop_front();
      if (t.event.kind == SpeechEvent::Kind::kWord) heardSentence_ = t.sentence;
      emit(t.event);
    }
    if (synthDone_ && played >= stream_->framesWritten() && !paused_) {
      // All is heard: what is left describes the very end of the audio.
      for (const Timed& t : timed_) emit(t.event);
      timed_.clear();
      finish(!failed_);
    }
  }

 private:
  // Where synthesis goes on after it was cut short at a word: from `word`, with the settings
  // of the moment. The piece that holds the word is synthesised again from its start (so that
  // the engine reads its text and commands as before), and its samples and events are dropped
  // until the engine reports that word.
  struct Resume {
    std::size_t word = 0;
    // Samples of the word already heard when the restart came, dropped as well so that what
    // is heard goes on from the same point of the word.
    std::uint64_t heardOfWord = 0;
  };

  // Synthesises from where a cut or restart left off, or the next piece; on the engine thread,
  // or on a feeder thread while the engine thread leaves this job alone.
  void synthesizeNext(const std::optional<Resume>& resume) {
    if (resume) {
      resumeSynthesis(*resume);
    } else if (nextPiece_ < plan_.pieces.size()) {
      SpeechSettings settings;
      {
        MutexLock lock(mutex_);
        settings = settings_;
      }
      if (ahead_) {
        askAhead(nextPiece_, paramsFor(settings));
        if (!ahead_->ready(nextPiece_)) return;
      }
      {
        MutexLock lock(mutex_);
        // A new piece starts with the settings of now: nothing of it is to be cut for them.
        cutForSettings_ = false;
      }
      synthesizePiece(nextPiece_, settings);
    }
    if (nextPiece_ >= plan_.pieces.size()) endOfText();
  }

  static bool sameSettings(const SpeechSettings& a, const SpeechSettings& b) {
    return a.rateWordsPerMinute == b.rateWordsPerMinute && a.volume == b.volume &&
           a.pitchBase == b.pitchBase && a.pitchModulation == b.pitchModulation;
  }

  template <class F>
  void changeSettings(F&& change) {
    MutexLock lock(mutex_);
    const SpeechSettings before = settings_;
    change(settings_);
    if (stage_ != Stage::kSpeaking) return;
    // The engine is given the clamped values; a text with embedded commands also holds
    // prosody relative to the settings as they were set.
    const bool changes =
        engineRate(before.rateWordsPerMinute) != engineRate(settings_.rateWordsPerMinute) ||
        engineVolume(before.volume) != engineVolume(settings_.volume) ||
        (settingsInInput_ && !sameSettings(before, settings_));
    if (!changes) return;
    if (aloud()) {
      settingsPending_ = true;
    } else {
      cutForSettings_ = true;
    }
  }

  // Under mutex_: the synthesis in progress was superseded by a restart.
  bool cancelled() const ZQV_REQUIRES(mutex_) { return generation_ != runGeneration_; }

  // Under mutex_, scheduler thread: playback reached `next`, the first word not yet heard, and
  // the settings changed since it was synthesised.
  void restartAt(std::deque<Timed>::iterator next, std::uint64_t played) ZQV_REQUIRES(mutex_) {
    for (auto it = timed_.begin(); it != next; ++it) emit(it->event);
    Resume resume;
    resume.word = next->word;
    // The scheduler notices the boundary up to a tick late, and the start of the word may have
    // been heard already.
    resume.heardOfWord = std::min<std::uint64_t>(played - std::min(played, next->frame),
                                                 std::uint64_t(sampleRate_) / 20);
    timed_.clear();
    stream_->discardQueued();
    resume_ = resume;
    ++generation_;
    settingsPending_ = false;
    cutForSettings_ = false;
    synthDone_ = false;
    core().wakeEngine();
  }

  // ---- SynthOutput: called by the engine inside synthesizePiece ----
  bool samples(const std::int16_t* samples, std::size_t frames) override {
    const std::uint64_t begin = runSamples_;
    runSamples_ += frames;
    const std::uint64_t from = std::max(begin, keepFrom_);
    const std::uint64_t to = std::min(runSamples_, cutAt_);
    const std::size_t count = from < to ? std::size_t(to - from) : 0;
    const std::int16_t* kept = count > 0 ? samples + (from - begin) : samples;
    if (aloud()) {
      // Inside a document, which is one piece, wait for playback to catch up (on a feeder
      // thread). A piece of plain text is cut at a word instead, once far enough ahead.
      for (; count > 0 && prepared_text_.ssml;) {
        UniqueLock lock(mutex_);
        if (stage_ != Stage::kSpeaking || cancelled() || core().quitting()) return false;
        // Paused, the wait could last as long as the pause: the document goes on to its next
        // word instead, where it is cut (see cutAtWord), and the worker is free meanwhile.
        if (paused_ || double(stream_->framesWritten() - stream_->framesPlayed()) <
                           kSecondsAheadInsidePiece * sampleRate_) {
          break;
        }
        lock.unlock();
        std::this_thread::sleep_for(kEngineIdleTick);
      }
      MutexLock lock(mutex_);
      if (stage_ != Stage::kSpeaking || cancelled()) return false;
      if (count > 0) {
        tapSamples(stream_->framesWritten(), kept, count);
        if (!stream_->write(kept, count)) {
          logLine("Speech stopped: the audio output failed: " + stream_->lastError());
          failed_ = true;
          return false;
        }
      }
    } else {
      if (!holdWhilePaused()) return false;
      if (count > 0) {
        if (holding_) {
          held_.insert(held_.end(), kept, kept + count);
        } else if (!file_->write(kept, count)) {
          MutexLock lock(mutex_);
          failed_ = true;
          return false;
        }
      }
    }
    framesOut_ += count;
    if (cutting_) return runSamples_ < cutAt_;
    return true;
  }

  // File render, engine thread: a render paused at once writes nothing more and gives no more
  // events; what the engine gives until the next word is held back, and synthesis stops there
  // (see cutAtWord). Continued before that word, the render writes what was held and goes
  // on. False when the render was stopped.
  bool holdWhilePaused() {
    bool paused;
    {
      MutexLock lock(mutex_);
      if (stopAsked()) return false;
      paused = paused_;
    }
    if (paused) {
      holding_ = true;
    } else if (holding_) {
      return writeHeld();
    }
    return true;
  }

  // Writes and releases what a paused render held back. False when the file failed.
  bool writeHeld() {
    holding_ = false;
    std::vector<std::int16_t> samples = std::move(held_);
    std::vector<SpeechEvent> events = std::move(heldEvents_);
    held_.clear();
    heldEvents_.clear();
    {
      MutexLock lock(mutex_);
      for (const SpeechEvent& ev : events) emit(ev);
    }
    if (!samples.empty() && !file_->write(samples.data(), samples.size())) {
      MutexLock lock(mutex_);
      failed_ = true;
      return false;
    }
    return true;
  }

  bool event(const SynthEvent& e) override {
    if (cutting_ || (skipToWord_ && e.kind != SynthEvent::Kind::kWord)) return alive();
    if (!aloud() && !holdWhilePaused()) return false;
    switch (e.kind) {
      case SynthEvent::Kind::kWord: {
        std::vector<std::size_t> due =
            wordsDue(prepared_text_, piece_.cpBegin + e.textPosition, e.length, nextWord_);
        if (due.empty()) break;
        if (skipToWord_) {
          // The word to go on from: what follows is kept.
          skipToWord_ = false;
          keepFrom_ = std::max(e.frame + skipAfterWord_, runSamples_);
        } else if (cutAtWord(due.front(), e.frame)) {
          return true;
        }
        const std::uint64_t frame = streamFrame(e.frame);
        for (std::size_t index : due) addWord(index, frame);
        break;
      }
      case SynthEvent::Kind::kPhoneme: {
        SpeechEvent ev;
        ev.kind = SpeechEvent::Kind::kPhoneme;
        ev.opcode = phonemeOpcode(e.name);
        add(streamFrame(e.frame), 0, std::move(ev));
        break;
      }
      case SynthEvent::Kind::kMark: {
        for (const PreparedText::Sync& s : prepared_text_.syncs) {
          if (s.markName != e.name) continue;
          SpeechEvent ev;
          ev.kind = SpeechEvent::Kind::kSync;
          ev.message = s.message;
          add(streamFrame(e.frame), 0, std::move(ev));
          break;
        }
        break;
      }
      case SynthEvent::Kind::kSentence:
        break;
    }
    return alive();
  }

  bool alive() {
    MutexLock lock(mutex_);
    return !stopAsked() && !cancelled();
  }

  // The position in the output of the sample at `frame` of the run.
  std::uint64_t streamFrame(std::uint64_t frame) const {
    return runStart_ + (frame > keepFrom_ ? frame - keepFrom_ : 0);
  }

  int sentenceOf(std::size_t word) const {
    return int(plan_.sentenceAt(prepared_text_.words[word].location));
  }

  // The engine reached `word`, whose audio starts at `frame` of the run. Answers true when the
  // synthesis is to stop there: for a file render paused at a word or sentence boundary, or for
  // new settings that apply from the next word synthesised. What comes before the word is still
  // written; synthesis goes on from the word later.
  bool cutAtWord(std::size_t word, std::uint64_t frame) {
    MutexLock lock(mutex_);
    bool pauseHere = false;
    bool farAhead = false;
    if (!aloud()) {
      pauseHere = (holding_ && paused_) ||
                  (filePauseBoundary_ && (*filePauseBoundary_ != Boundary::kSentence ||
                                          sentenceOf(word) > lastSentence_));
    } else {
      // A long sentence must not keep the engine thread to itself: once speech aloud is far
      // enough ahead of playback, the piece is cut at this word and goes on from it when
      // playback has caught up, while the engine serves the other synthesizers. A document of
      // commands or SSML is one piece, which would have to be synthesised again from its start:
      // it waits inside the piece instead (on its feeder thread), unless it is paused, when the
      // wait would hold an engine worker for as long as the pause lasts.
      farAhead = (!prepared_text_.ssml || paused_) &&
                 double(stream_->framesWritten() - stream_->framesPlayed()) >=
                     kSecondsAheadInsidePiece * sampleRate_;
    }
    if (!pauseHere && !cutForSettings_ && !farAhead) return false;
    if (pauseHere) {
      paused_ = true;
      filePauseBoundary_.reset();
    }
    cutForSettings_ = false;
    Resume resume;
    resume.word = word;
    resume_ = resume;
    nextWord_ = word;
    cutting_ = true;
    cutAt_ = std::max(frame, runSamples_);
    return true;
  }

  void addWord(std::size_t index, std::uint64_t frame) {
    SpeechEvent ev;
    ev.kind = SpeechEvent::Kind::kWord;
    ev.range = prepared_text_.words[index];
    const int sentence = sentenceOf(index);
    lastSentence_ = sentence;
    add(frame, sentence, std::move(ev), index);
  }

  // An event for the audio at `frame`: released at once for a file, when heard when aloud.
  void add(std::uint64_t frame, int sentence, SpeechEvent ev, std::size_t word = SIZE_MAX) {
    ev.frame = frame;
    ev.sentence = sentence;
    MutexLock lock(mutex_);
    if (stage_ != Stage::kSpeaking || cancelled()) return;
    if (!aloud()) {
      if (holding_) {
        heldEvents_.push_back(std::move(ev));
      } else {
        emit(ev);
      }
      return;
    }
    // Events never run ahead of one another, whatever the engine's timing says.
    if (!timed_.empty()) frame = std::max(frame, timed_.back().frame);
    timed_.push_back({frame, sentence, word, std::move(ev)});
  }

  void prepare() {
    SpeechSettings settings;
    {
      MutexLock lock(mutex_);
      settings = settings_;
      // Until the text is known, any change counts.
      settingsInInput_ = true;
    }
    prepareFor(settings);
    {
      MutexLock lock(mutex_);
      settingsInInput_ = prepared_text_.ssml;
    }
    prepared_ = true;
    if (!aloud() && !prepared_text_.ssml && plan_.pieces.size() > 1 &&
        piecesAheadPossible(engine_)) {
      ahead_ = std::make_unique<PiecesAhead>(engine_, voice_, prepared_text_.phonemes,
                                             [] { core().wakeEngine(); });
    }
    if (plan_.pieces.empty()) endOfText();
  }

  static SynthParams paramsFor(const SpeechSettings& settings) {
    SynthParams params;
    params.rateWordsPerMinute = engineRate(settings.rateWordsPerMinute);
    params.volumePercent = engineVolume(settings.volume);
    params.pitch = int(std::clamp(settings.pitchBase, 0.0f, 100.0f));
    params.pitchRange = int(std::clamp(settings.pitchModulation, 0.0f, 100.0f));
    return params;
  }

  // A render: asks for the pieces from `from` on to be synthesised ahead, as far as the pool
  // has workers and the text ahead stays within its bound.
  void askAhead(std::size_t from, const SynthParams& params) {
    const std::size_t last = std::min(plan_.pieces.size(), from + worker::poolSize() + 2);
    for (std::size_t i = from; i < last; ++i) {
      const PlanPiece& piece = plan_.pieces[i];
      const std::uint32_t codePoints = piece.cpEnd - piece.cpBegin;
      if (i > from && !ahead_->requested(i) &&
          ahead_->codePointsAhead() + codePoints > PiecesAhead::kMaxCodePointsAhead) {
        break;
      }
      ahead_->request(i,
                      prepared_text_.input.substr(piece.byteBegin, piece.byteEnd - piece.byteBegin),
                      codePoints, params);
    }
  }

  // Prepares the text for `settings`. Only an SSML input depends on them (embedded commands
  // give prosody relative to them); it is one piece.
  void prepareFor(const SpeechSettings& settings) {
    if (prepared_ && (!prepared_text_.ssml || sameSettings(settings, preparedFor_))) return;
    prepared_text_ = prepareText(text_, settings);
    preparedFor_ = settings;
    plan_ = makePlan(prepared_text_, kMaxPieceCodePoints, aloud() ? 0 : kRenderPieceCodePoints);
  }

  void resumeSynthesis(const Resume& resume) {
    SpeechSettings settings;
    {
      MutexLock lock(mutex_);
      settings = settings_;
      // What is synthesised from here on has the settings of now.
      cutForSettings_ = false;
      settingsPending_ = false;
    }
    prepareFor(settings);
    nextWord_ = resume.word;
    synthesizePiece(plan_.pieceOfWord[resume.word], settings, &resume);
  }

  void synthesizePiece(std::size_t index, const SpeechSettings& settings,
                       const Resume* resume = nullptr) {
    const PlanPiece& piece = plan_.pieces[index];
    piece_ = piece;
    nextPiece_ = index + 1;
    runSamples_ = 0;
    cutAt_ = UINT64_MAX;
    cutting_ = false;
    keepFrom_ = 0;
    skipToWord_ = resume != nullptr;
    skipAfterWord_ = 0;
    if (resume != nullptr) {
      skipAfterWord_ = resume->heardOfWord;
      keepFrom_ = UINT64_MAX;
    }
    {
      MutexLock lock(mutex_);
      runGeneration_ = generation_;
      // A restart dropped what was queued: the output goes on from where playback is.
      if (aloud()) framesOut_ = stream_->framesWritten();
    }
    runStart_ = framesOut_;
    // Faults of the text are reported as the piece that holds them begins.
    while (nextError_ < prepared_text_.errors.size() &&
           inputCodePoint(prepared_text_, prepared_text_.errors[nextError_].originalIndex) <
               piece.cpEnd) {
      SpeechEvent ev;
      ev.kind = SpeechEvent::Kind::kError;
      ev.index = prepared_text_.errors[nextError_].originalIndex;
      ev.message = prepared_text_.errors[nextError_].message;
      add(runStart_, 0, std::move(ev));
      ++nextError_;
    }
    const SynthParams params = paramsFor(settings);
    std::string_view input(prepared_text_.input);
    Status status;
    if (std::unique_ptr<RecordedPiece> record = ahead_ ? ahead_->take(index, params) : nullptr) {
      // Synthesised ahead: given to this output as the engine gave it.
      record->replay(*this);
      status = record->status;
    } else {
      status = engine_->synthesize(voice_, params,
                                   input.substr(piece.byteBegin, piece.byteEnd - piece.byteBegin),
                                   prepared_text_.ssml, prepared_text_.phonemes, *this);
    }
    bool engineFailed = false;
    {
      MutexLock lock(mutex_);
      if (!status.ok() && !cancelled()) {
        logLine("Speech failed: " + status.message());
        failed_ = true;
        engineFailed = true;
      }
      if (failed_) nextPiece_ = plan_.pieces.size();
    }
    if (engineFailed) {
      // The utterance ends here; the error names where the text was that the engine failed on.
      SpeechEvent ev;
      ev.kind = SpeechEvent::Kind::kError;
      ev.index = piece.original.location;
      ev.message = u"the speech engine failed on this text";
      add(framesOut_, 0, std::move(ev));
    }
  }

  // Every piece is done (or the synthesis failed or was stopped).
  void endOfText() {
    bool failed, stopped;
    {
      MutexLock lock(mutex_);
      // Synthesis goes on after a cut, a restart or a pause: this is not the end yet.
      if (resume_ || cancelled() || holding_) return;
      failed = failed_;
      stopped = stopAsked();
    }
    if (!failed && !stopped) {
      // Words the engine never reported (it merges some) are due at the end.
      const std::uint32_t end = std::uint32_t(prepared_text_.inputToOriginal.size());
      for (std::size_t index : wordsDue(prepared_text_, end, 0, nextWord_)) {
        addWord(index, framesOut_);
      }
    }
    if (!aloud()) {
      endFile(!failed && !stopped);
      return;
    }
    // What was synthesised before a failure is still played; the finish then says NO.
    MutexLock lock(mutex_);
    if (!cancelled()) synthDone_ = true;
  }

  void endFile(bool spokenToEnd) {
    if (ahead_) ahead_->clear();
    bool failed;
    {
      MutexLock lock(mutex_);
      failed = failed_;
    }
    bool ok = false;
    std::string error;
    if (failed) {
      error = file_->lastError();
      file_->abandon();
    } else {
      Status finished = file_->finish();
      ok = finished.ok();
      error = finished.message();
      if (!ok) logLine("Speech could not finish its file: " + error);
    }
    MutexLock lock(mutex_);
    synthDone_ = true;
    if (!ok && !error.empty()) emitOutputError(error);
    fileKept_ = ok;
    finish(ok && spokenToEnd);
  }

  // Under mutex_. The file failed: an error event says why, at the end of the text, since no
  // character of the text is at fault.
  void emitOutputError(const std::string& message) ZQV_REQUIRES(mutex_) {
    SpeechEvent ev;
    ev.kind = SpeechEvent::Kind::kError;
    ev.index = std::uint32_t(text_.size());
    ev.message.assign(message.begin(), message.end());
    for (std::size_t i = 0; i < message.size(); ++i) {
      // The message is the system's, in ASCII; anything else is not passed on as garbage.
      if (static_cast<unsigned char>(message[i]) >= 0x80) ev.message[i] = u'?';
    }
    emit(ev);
  }

  // Under mutex_, while speaking (the callers see to that).
  void stopNow() ZQV_REQUIRES(mutex_) {
    stage_ = Stage::kStopping;
    stopBoundary_.reset();
    timed_.clear();
    if (aloud()) {
      stream_->discardQueued();
      finish(false);
    }
    // A file render is finished by the engine thread, which owns the file.
  }

  // Under mutex_.
  void emit(const SpeechEvent& ev) ZQV_REQUIRES(mutex_) {
    if (ended()) return;
    try {
      sink_(ev);
    } catch (const std::exception& e) {
      logLine(std::string("A speech event could not be delivered: ") + e.what());
    }
  }

  // Under mutex_.
  void finish(bool spokenToEnd) ZQV_REQUIRES(mutex_) {
    if (ended()) return;
    // Released before the finish is posted, so that whoever receives it no longer sees this
    // process speaking because of this utterance.
    if (aloud()) endSpeakingAloud();
    SpeechEvent ev;
    ev.kind = SpeechEvent::Kind::kFinish;
    ev.spokenToEnd = spokenToEnd;
    // A file render finishes on the engine thread, which counts the frames written; aloud,
    // the finish comes where playback is, the end of what was heard.
    if (aloud()) {
      ev.frame = std::min(stream_->framesPlayed(), stream_->framesWritten());
    } else {
      ev.frame = framesOut_;
      ev.fileKept = fileKept_;
    }
    emit(ev);
    stage_ = stage_ == Stage::kStopping ? Stage::kStopped : Stage::kFinished;
  }

  // Under mutex_. The finish was posted: nothing more is said or done for the utterance.
  bool ended() const ZQV_REQUIRES(mutex_) {
    return stage_ == Stage::kStopped || stage_ == Stage::kFinished;
  }
  // Under mutex_. The utterance was stopped, whether or not its finish was posted yet.
  bool stopAsked() const ZQV_REQUIRES(mutex_) {
    return stage_ == Stage::kStopping || stage_ == Stage::kStopped;
  }

  // Fixed at creation.
  Engine* const engine_;
  const int sampleRate_;
  const std::u16string text_;
  const VoiceChoice voice_;
  const SpeechEventSink sink_;
  const std::unique_ptr<audio::AudioStream> stream_;
  const std::unique_ptr<audio::AudioFileWriter> file_;

  // Where the utterance is in its life. It starts speaking; a stop makes it stopping, and its
  // finish, posted at once aloud and by the engine thread for a file, makes it stopped; a
  // finish without a stop (spoken to the end, or failed) makes it finished.
  enum class Stage {
    kSpeaking,  // synthesised, played or rendered
    kStopping,  // stopped; a file render's engine thread has still to end the file
    kStopped,   // ended by a stop
    kFinished,  // ended otherwise
  };

  Mutex mutex_;  // guards what follows, and every use of stream_
  SpeechSettings settings_ ZQV_GUARDED_BY(mutex_);
  Stage stage_ ZQV_GUARDED_BY(mutex_) = Stage::kSpeaking;
  bool paused_ ZQV_GUARDED_BY(mutex_) = false;
  bool failed_ ZQV_GUARDED_BY(mutex_) = false;
  bool synthDone_ ZQV_GUARDED_BY(mutex_) = false;
  bool feeding_ ZQV_GUARDED_BY(mutex_) = false;  // a feeder thread synthesises the document
  std::optional<Boundary> stopBoundary_ ZQV_GUARDED_BY(mutex_);   // aloud: the boundary to stop at
  std::optional<Boundary> pauseBoundary_ ZQV_GUARDED_BY(mutex_);  // aloud: the boundary to pause at
  // File: the boundary to pause at (word or sentence).
  std::optional<Boundary> filePauseBoundary_ ZQV_GUARDED_BY(mutex_);
  int heardSentence_ ZQV_GUARDED_BY(mutex_) = 0;
  // Paused at a boundary aloud: the frame of the first word not to be released until speech
  // continues; none when every event heard may be released.
  std::optional<std::uint64_t> holdFrame_ ZQV_GUARDED_BY(mutex_);
  std::deque<Timed> timed_ ZQV_GUARDED_BY(mutex_);
  bool settingsInInput_ ZQV_GUARDED_BY(mutex_) = false;  // the engine input depends on the settings
  bool settingsPending_ ZQV_GUARDED_BY(mutex_) =
      false;  // aloud: new settings wait for the next word to be heard
  bool cutForSettings_ ZQV_GUARDED_BY(mutex_) =
      false;  // new settings apply from the next word synthesised
  std::optional<Resume> resume_
      ZQV_GUARDED_BY(mutex_);  // where synthesis goes on after a cut or a restart
  std::uint64_t generation_ ZQV_GUARDED_BY(mutex_) =
      0;  // bumped by a restart, which cancels the synthesis running
  std::uint64_t runGeneration_ ZQV_GUARDED_BY(mutex_) =
      0;  // the generation of the synthesis running (engine thread)

  // Engine thread only.
  bool prepared_ = false;
  PreparedText prepared_text_;
  SpeechSettings preparedFor_;
  Plan plan_;
  std::unique_ptr<PiecesAhead> ahead_;  // a render's pieces synthesised ahead, when possible
  std::size_t nextPiece_ = 0;
  std::size_t nextWord_ = 0;
  std::size_t nextError_ = 0;
  int lastSentence_ = 0;  // the sentence of the last word synthesised
  std::uint64_t framesOut_ = 0;
  bool fileKept_ = false;  // file render, engine thread: the file was finished and put in place
  // The synthesis running: a piece, from its start. `runSamples_` counts the samples the
  // engine gave; those before `keepFrom_` and from `cutAt_` on are not written. While
  // `skipToWord_`, nothing is kept until the engine reports the word to go on from; from there
  // on, `skipAfterWord_` samples more are dropped. `runStart_` is the output position of the
  // first sample kept.
  PlanPiece piece_;
  std::uint64_t runStart_ = 0;
  std::uint64_t runSamples_ = 0;
  std::uint64_t keepFrom_ = 0;
  std::uint64_t cutAt_ = UINT64_MAX;
  bool skipToWord_ = false;
  std::uint64_t skipAfterWord_ = 0;
  // A file render paused at once: what the engine gave since, not yet written or released.
  bool holding_ = false;
  std::vector<std::int16_t> held_;
  std::vector<SpeechEvent> heldEvents_;
  bool cutting_ = false;  // the synthesis stops at cutAt_; its further events are dropped
};

Core::Core() {
  // The engines are made before the threads that use them, so that they outlive them.
  openEngines();
  engineThread_ = std::thread([this] { engineLoop(); });
  schedulerThread_ = std::thread([this] { schedulerLoop(); });
}

Core::~Core() {
  quitting_.store(true, std::memory_order_release);
  {
    MutexLock lock(mutex_);
    quit_ = true;
  }
  engineCv_.notify_all();
  schedulerCv_.notify_all();
  engineThread_.join();
  schedulerThread_.join();
  // Pieces synthesised ahead wake the engine thread through this object when they are done: the
  // unfinished renders' pieces are dropped, and those still running are waited for, so that none
  // of them reaches this object once it is gone.
  std::vector<std::shared_ptr<Job>> jobs;
  {
    MutexLock lock(mutex_);
    jobs = jobs_;
  }
  for (const auto& job : jobs) job->dropAhead();
  waitForPiecesAhead();
  // Feeders see that the process is ending and give up their documents.
  UniqueLock lock(mutex_);
  while (feeders_ > 0) feedersCv_.wait(lock.native());
}

void Core::runFeeder(std::function<void()> feed) {
  {
    MutexLock lock(mutex_);
    ++feeders_;
  }
  std::thread([this, feed = std::move(feed)]() mutable {
    feed();
    // What the feeder holds (its job) goes before the core may be gone.
    feed = nullptr;
    wakeEngine();
    MutexLock lock(mutex_);
    --feeders_;
    feedersCv_.notify_all();
  }).detach();
}

template <class F>
auto Core::onEngineThread(F&& f) -> decltype(f()) {
  using R = decltype(f());
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  std::future<R> result = task->get_future();
  {
    MutexLock lock(mutex_);
    tasks_.push_back([task] { (*task)(); });
  }
  engineCv_.notify_all();
  return result.get();
}

EngineSnapshot Core::snapshot() {
  StatusOr<Engine*> chosen = chosenEngine();
  if (!chosen.ok()) {
    EngineSnapshot none;
    none.error = chosen.status().message();
    none.catalogue = std::make_shared<VoiceCatalogue>();
    return none;
  }
  Engine* engine = *chosen;
  {
    MutexLock lock(mutex_);
    if (cacheValid_ && cacheEngine_ == engine && cacheGeneration_ == engine->voiceGeneration()) {
      return cache_;
    }
  }
  EngineSnapshot fresh = onEngineThread([engine] {
    EngineSnapshot s;
    StatusOr<Engine*> ready = initializedEngine(engine);
    if (ready.ok()) {
      s.engine = *ready;
      s.sampleRate = s.engine->sampleRate();
      s.catalogue = std::make_shared<VoiceCatalogue>(buildCatalogue(s.engine->listVoices()));
    } else {
      s.error = ready.status().message();
      s.catalogue = std::make_shared<VoiceCatalogue>();
    }
    return s;
  });
  MutexLock lock(mutex_);
  cache_ = fresh;
  cacheEngine_ = engine;
  cacheGeneration_ = engine->voiceGeneration();
  cacheValid_ = true;
  return fresh;
}

std::shared_ptr<Utterance> Core::start(const EngineSnapshot& snapshot, SpeakRequest request) {
  const bool aloud = request.stream != nullptr;
  auto job = std::make_shared<Job>(snapshot, std::move(request));
  {
    MutexLock lock(mutex_);
    jobs_.push_back(job);
    if (aloud) aloud_.push_back(job);
  }
  engineCv_.notify_all();
  if (aloud) schedulerCv_.notify_all();
  return job;
}

std::string Core::phonemes(const EngineSnapshot& snapshot, const VoiceChoice& voice,
                           const std::string& text, PhonemeNotation notation) {
  Engine* engine = snapshot.engine;
  if (engine == nullptr) return {};
  return onEngineThread(
      [engine, &voice, &text, notation] { return engine->textToPhonemes(voice, text, notation); });
}

void Core::engineLoop() {
  for (;;) {
    std::function<void()> task;
    std::shared_ptr<Job> job;
    {
      UniqueLock lock(mutex_);
      if (quit_) return;
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      } else {
        // Drop finished jobs, then take the next job that has work, round-robin.
        std::erase_if(jobs_, [](const std::shared_ptr<Job>& j) { return j->finished(); });
        for (std::size_t k = 0; k < jobs_.size() && job == nullptr; ++k) {
          std::size_t i = (roundRobin_ + k) % jobs_.size();
          if (jobs_[i]->wantsWork()) {
            job = jobs_[i];
            roundRobin_ = i + 1;
          }
        }
        if (job == nullptr) {
          if (jobs_.empty()) {
            while (!quit_ && tasks_.empty() && jobs_.empty()) engineCv_.wait(lock.native());
          } else {
            engineCv_.wait_for(lock.native(), kEngineIdleTick);
          }
          continue;
        }
      }
    }
    try {
      if (task) {
        task();
      } else {
        job->work();
      }
    } catch (const std::exception& e) {
      logLine(std::string("The speech engine thread caught: ") + e.what());
    }
  }
}

void Core::schedulerLoop() {
  std::vector<std::shared_ptr<Job>> jobs;
  for (;;) {
    {
      UniqueLock lock(mutex_);
      if (quit_) return;
      std::erase_if(aloud_, [](const std::shared_ptr<Job>& j) { return j->finished(); });
      if (aloud_.empty()) {
        while (!quit_ && aloud_.empty()) schedulerCv_.wait(lock.native());
        continue;
      }
      jobs = aloud_;
    }
    for (const auto& job : jobs) job->tick();
    jobs.clear();
    std::this_thread::sleep_for(kSchedulerTick);
  }
}

Core& core() {
  static Core instance;
  return instance;
}

}  // namespace

int engineRate(float wordsPerMinute) {
  if (std::isnan(wordsPerMinute)) return 175;
  return int(std::lround(std::clamp(wordsPerMinute, 80.0f, 2000.0f)));
}

int engineVolume(float volume) {
  if (std::isnan(volume)) return 100;
  return int(std::lround(std::clamp(volume, 0.0f, 1.0f) * 100.0f));
}

EngineSnapshot engineSnapshot() { return core().snapshot(); }

void setAloudSamplesObserver(AloudSamplesObserver observer) {
  MutexLock lock(gTapMutex);
  gTap = observer ? std::make_shared<const AloudSamplesObserver>(std::move(observer)) : nullptr;
  gTapSet.store(gTap != nullptr, std::memory_order_release);
}

std::shared_ptr<Utterance> speak(const EngineSnapshot& snapshot, SpeakRequest request) {
  return core().start(snapshot, std::move(request));
}

std::string textToPhonemes(const EngineSnapshot& snapshot, const VoiceChoice& voice,
                           const std::string& text, PhonemeNotation notation) {
  return core().phonemes(snapshot, voice, text, notation);
}

}  // namespace zqv::engine
