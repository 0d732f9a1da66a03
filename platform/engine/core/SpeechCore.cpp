#include "engine/core/SpeechCore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/core/JobState.h"
#include "engine/core/Phonemes.h"
#include "engine/core/PiecesAhead.h"
#include "engine/core/Plan.h"
#include "engine/core/Playback.h"
#include "engine/core/Render.h"
#include "internal/Console.h"
#include "internal/ThreadSafety.h"
#include "internal/Threads.h"

namespace zqv::engine {
namespace {

constexpr auto kSchedulerTick = std::chrono::milliseconds(3);

void logLine(const std::string& text) {
  zqv::platform::consoleWriteLine(zqv::platform::ConsoleKind::kLog, text);
}

// The code point of the engine input that stands for UTF-16 offset `offset` of the text.
std::uint32_t inputCodePoint(const PreparedText& prepared, std::uint32_t offset) {
  return std::uint32_t(prepared.inputToOriginal.lowerBound(offset));
}

class Job;

class Core {
 public:
  Core();
  ~Core();
  EngineSnapshot snapshot();
  std::shared_ptr<Utterance> start(const EngineSnapshot& snapshot, SpeakRequest request);
  std::string phonemes(const EngineSnapshot& snapshot, const VoiceChoice& voice,
                       std::u16string_view text, const SpeechSettings& settings,
                       PhonemeNotation notation);
  void wakeEngine() { engineCv_.notify_all(); }
  // Runs `feed` on a thread of its own, which the core waits for when the process ends.
  void runFeeder(std::function<void()> feed);
  // True once the process is ending: every wait of the engine thread gives up.
  bool quitting() const { return quitting_.load(std::memory_order_acquire); }

 private:
  template <class F>
  auto onEngineThread(F&& f) -> decltype(f());
  // Starts the engine thread and the scheduler thread where they are not running: ok when both
  // run, else what could not be started and why.
  Status startThreads();
  void engineLoop();
  void schedulerLoop();
  // Hands the turn of `job` to a turn thread, starting one when none is idle and there are
  // fewer than its engine synthesises pieces at once. False when there is no turn thread to take it
  // (none could be started): the engine thread takes the turn itself.
  bool runTurn(const std::shared_ptr<Job>& job) ZQV_REQUIRES(mutex_);
  void turnLoop();
  bool turning(const Job* job) const ZQV_REQUIRES(mutex_) {
    return std::find(turning_.begin(), turning_.end(), job) != turning_.end();
  }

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
  std::vector<Engine*> cacheEngines_ ZQV_GUARDED_BY(mutex_);
  std::vector<std::uint64_t> cacheGenerations_ ZQV_GUARDED_BY(mutex_);
  bool cacheValid_ ZQV_GUARDED_BY(mutex_) = false;
  // The turns of renders that work off the engine thread: queued, in the order the engine
  // thread handed them out, and the jobs whose turn is queued or running (the engine thread
  // leaves those alone). Their threads are started when first needed and end with the core.
  std::deque<std::shared_ptr<Job>> turns_ ZQV_GUARDED_BY(mutex_);
  std::vector<const Job*> turning_ ZQV_GUARDED_BY(mutex_);
  std::vector<std::thread> turnThreads_ ZQV_GUARDED_BY(mutex_);
  std::size_t idleTurnThreads_ ZQV_GUARDED_BY(mutex_) = 0;
  std::condition_variable turnCv_;
  // Started with the core, or by the first snapshot after they could be: see startThreads.
  Mutex threadsMutex_;
  std::thread engineThread_ ZQV_GUARDED_BY(threadsMutex_);
  std::thread schedulerThread_ ZQV_GUARDED_BY(threadsMutex_);
};

Core& core();

// An utterance: its text prepared, planned and synthesised piece by piece on the engine thread,
// in turn with the others. What becomes of the audio and the events is its policy's: playback
// aloud, or a render into a file.
class Job final : public Utterance, public SynthOutput, public std::enable_shared_from_this<Job> {
 public:
  // The job's engine is its voice's.
  Job(const EngineSnapshot& snapshot, SpeakRequest request)
      : engine_(request.voice.engine != nullptr ? request.voice.engine : snapshot.engine),
        text_(std::move(request.text)),
        voice_(std::move(request.voice)),
        catalogue_(snapshot.catalogue),
        primary_(snapshot.engine),
        state_(std::move(request.sink), request.settings),
        policy_(makePolicy(snapshot, request)) {}

  // ---- Utterance: any thread ----
  void stop(Boundary boundary) override { policy_->stop(boundary); }
  void stopWhereDelivered(
      const std::function<std::optional<std::uint64_t>()>& undelivered) override {
    policy_->stopWhereDelivered(undelivered);
  }
  void pause(Boundary boundary) override { policy_->pause(boundary); }
  void resume() override {
    if (policy_->resume()) core().wakeEngine();
  }
  void setRate(float wordsPerMinute) override {
    policy_->changeSettings([&](SpeechSettings& s) { s.rateWordsPerMinute = wordsPerMinute; });
  }
  void setVolume(float volume) override {
    policy_->changeSettings([&](SpeechSettings& s) { s.volume = volume; });
  }

  // ---- Engine thread ----
  Engine* engine() const { return engine_; }
  // Whether the job's turns run on a turn thread (see OutputPolicy::worksOffEngineThread).
  bool worksOffEngineThread() const { return policy_->worksOffEngineThread(); }
  bool finished() {
    MutexLock lock(state_.mutex);
    return state_.ended();
  }
  // True when the engine thread has work for this job now. (Asked only between the job's
  // turns: what the turns leave is read after they end.)
  bool wantsWork() { return policy_->wantsWork(); }
  // The pieces asked for ahead and not yet taken are dropped (at the end of the process).
  void dropAhead() { policy_->dropAhead(); }
  void work() {
    bool stopped;
    std::optional<Resume> resume;
    {
      MutexLock lock(state_.mutex);
      stopped = state_.stopAsked();
      resume.swap(state_.resume);
    }
    if (!policy_->beforeWork(stopped, framesOut_)) return;
    if (!prepared_) {
      prepare();
      return;
    }
    policy_->synthesize([self = shared_from_this(), resume] { self->synthesizeNext(resume); });
  }

  // ---- Scheduler thread ----
  void tick() { policy_->tick(); }

 private:
  std::unique_ptr<OutputPolicy> makePolicy(const EngineSnapshot& snapshot, SpeakRequest& request) {
    if (request.stream) {
      return std::make_unique<Playback>(state_, std::move(request.stream), snapshot.sampleRate);
    }
    return std::make_unique<Render>(state_, std::move(request.file), engine_, voice_,
                                    std::uint32_t(text_.size()), snapshot.sampleRate);
  }

  // Synthesises from where a cut or restart left off, or the next piece; on the engine thread,
  // or on a feeder or turn thread while the engine thread leaves this job alone.
  void synthesizeNext(const std::optional<Resume>& resume) {
    if (resume) {
      resumeSynthesis(*resume);
    } else if (nextPiece_ < plan_.pieces.size()) {
      SpeechSettings settings;
      {
        MutexLock lock(state_.mutex);
        settings = state_.settings;
      }
      if (!policy_->pieceReady(nextPiece_, plan_, prepared_text_.input, paramsFor(settings, nextPiece_))) {
        return;
      }
      {
        MutexLock lock(state_.mutex);
        // A new piece starts with the settings of now: nothing of it is to be cut for them.
        state_.cutForSettings = false;
      }
      synthesizePiece(nextPiece_, settings);
    }
    if (nextPiece_ >= plan_.pieces.size()) endOfText();
  }

  static bool sameSettings(const SpeechSettings& a, const SpeechSettings& b) {
    return a.rateWordsPerMinute == b.rateWordsPerMinute && a.volume == b.volume &&
           a.pitchBase == b.pitchBase && a.pitchModulation == b.pitchModulation;
  }

  // ---- SynthOutput: called by the engine inside synthesizePiece ----
  bool samples(const std::int16_t* samples, std::size_t frames) override {
    const std::uint64_t begin = runSamples_;
    runSamples_ += frames;
    const std::uint64_t from = std::max(begin, keepFrom_);
    const std::uint64_t to = std::min(runSamples_, cutAt_);
    const std::size_t count = from < to ? std::size_t(to - from) : 0;
    const std::int16_t* kept = count > 0 ? samples + (from - begin) : samples;
    if (!policy_->write(kept, count)) return false;
    framesOut_ += count;
    if (cutting_) return runSamples_ < cutAt_;
    return true;
  }

  bool event(const SynthEvent& e) override {
    if (cutting_ || (skipToWord_ && e.kind != SynthEvent::Kind::kWord)) return alive();
    if (!policy_->beforeOutput(streamFrame(e.frame))) return false;
    switch (e.kind) {
      case SynthEvent::Kind::kWord: {
        std::vector<std::size_t> due =
            wordsDue(prepared_text_, inputPosition(e.textPosition), e.length, nextWord_);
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
          // Words of a phrase spoken as one word, which have had no event, come first: their
          // audio is out already, so synthesis is not cut at them.
          const std::uint64_t frame = streamFrame(e.frame);
          for (std::size_t index : wordsBefore(prepared_text_, s.originalIndex, nextWord_)) {
            addWord(index, frame);
          }
          SpeechEvent ev;
          ev.kind = SpeechEvent::Kind::kSync;
          ev.message = s.message;
          add(frame, 0, std::move(ev));
          break;
        }
        break;
      }
      case SynthEvent::Kind::kSentence:
        break;
    }
    return alive();
  }

  bool alive() { return policy_->goesOn(); }
  bool wanted() override { return !cutting_ && alive(); }

  // The 1-based position in the utterance's input of position `position` of the piece's input,
  // which begins with the piece's prefix (a place in it counts as the piece's start).
  std::uint32_t inputPosition(std::uint32_t position) const {
    return piece_.cpBegin +
           (position > piece_.prefixCodePoints ? position - piece_.prefixCodePoints : 1);
  }

  // The position in the output of the sample at `frame` of the run.
  std::uint64_t streamFrame(std::uint64_t frame) const {
    return runStart_ + (frame > keepFrom_ ? frame - keepFrom_ : 0);
  }

  int sentenceOf(std::size_t word) const {
    return int(plan_.sentenceAt(prepared_text_.words[word].location));
  }

  // The engine reached `word`, whose audio starts at `frame` of the run. Answers true when the
  // synthesis is to stop there: for the policy (a render paused at a word or sentence boundary,
  // speech aloud far ahead of playback), or for new settings that apply from the next word
  // synthesised. What comes before the word is still written; synthesis goes on from the word
  // later.
  bool cutAtWord(std::size_t word, std::uint64_t frame) {
    if (!policy_->cutsAtWord(word, sentenceOf(word) > lastSentence_)) return false;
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
    policy_->add(std::move(ev), word);
  }

  void prepare() {
    SpeechSettings settings;
    {
      MutexLock lock(state_.mutex);
      settings = state_.settings;
      // Until the text is known, any change counts.
      state_.settingsInInput = true;
    }
    prepareFor(settings);
    {
      MutexLock lock(state_.mutex);
      state_.settingsInInput = prepared_text_.ssml;
    }
    prepared_ = true;
    policy_->prepared(prepared_text_, plan_);
    if (plan_.pieces.empty()) endOfText();
  }

  // The text may name the rate a piece starts at (its commands before the first word, or
  // before the word that begins a request of its own).
  SynthParams paramsFor(const SpeechSettings& settings, std::size_t index) const {
    const PlanPiece& piece = plan_.pieces[index];
    SynthParams params;
    params.rateWordsPerMinute = engineRate(
        piece.rateWordsPerMinute > 0 ? piece.rateWordsPerMinute : settings.rateWordsPerMinute);
    params.pauseAtEnd = piece.pauseAtEnd;
    params.volumePercent = engineVolume(settings.volume);
    params.pitch = int(std::clamp(settings.pitchBase, 0.0f, 100.0f));
    params.pitchRange = int(std::clamp(settings.pitchModulation, 0.0f, 100.0f));
    return params;
  }

  // Prepares the text for `settings`. Only an SSML input depends on them (embedded commands
  // give prosody relative to them); it is a piece for each of its requests.
  void prepareFor(const SpeechSettings& settings) {
    if (prepared_ && (!prepared_text_.ssml || sameSettings(settings, preparedFor_))) return;
    prepared_text_ = prepareText(text_, settings);
    preparedFor_ = settings;
    plan_ = makePlan(prepared_text_, kMaxPieceCodePoints, policy_->minPieceCodePoints());
    // A document's voice elements may hand parts of it to voices of other engines.
    cutAtVoices(plan_, prepared_text_, VoiceChoice{voice_.identifier, voice_.variant, engine_},
                [this](std::string_view name) -> std::optional<VoiceChoice> {
                  const std::optional<CatalogueVoice> found = catalogue_->resolve(name);
                  if (!found) return std::nullopt;
                  VoiceChoice choice = found->choice;
                  if (choice.engine == nullptr) choice.engine = primary_;
                  return choice;
                });
  }

  void resumeSynthesis(const Resume& resume) {
    const SpeechSettings settings = policy_->settingsForResume();
    prepareFor(settings);
    nextWord_ = resume.word;
    synthesizePiece(plan_.pieceOfWord(prepared_text_, resume.word), settings, &resume);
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
    if (std::optional<std::uint64_t> at = policy_->startRun()) framesOut_ = *at;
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
    SynthParams params = paramsFor(settings, index);
    params.startsUtterance = index == 0;
    std::string_view input(prepared_text_.input);
    Status status;
    if (std::unique_ptr<RecordedPiece> record = policy_->startPiece(index, params)) {
      // Synthesised ahead: given to this output as the engine gave it.
      record->replay(*this);
      status = record->status;
    } else {
      // A part of a document in another voice is spoken by that voice's engine.
      Engine* engine = piece.voice ? piece.voice->engine : engine_;
      const VoiceChoice& voice = piece.voice ? *piece.voice : voice_;
      std::string_view text = input.substr(piece.byteBegin, piece.byteEnd - piece.byteBegin);
      std::string withPrefix;
      if (!piece.prefixTags.empty()) {
        withPrefix = piecePrefix(prepared_text_, piece);
        withPrefix += text;
        text = withPrefix;
      }
      status = engine->synthesize(voice, params, text, prepared_text_.ssml, prepared_text_.phonemes,
                                  *this);
    }
    bool engineFailed = false;
    {
      MutexLock lock(state_.mutex);
      // A failure after a stop is none: what the stop keeps was out before it, and no more of
      // the engine's answer was wanted (a worker that hangs fails the piece only after the stop
      // came, at its deadline).
      if (!status.ok() && !state_.cancelled() && !state_.stopAsked()) {
        logLine("Speech failed: " + status.message());
        state_.failed = true;
        engineFailed = true;
      }
      if (state_.failed) nextPiece_ = plan_.pieces.size();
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
    // Synthesis goes on after a cut, a restart or a pause: this is not the end yet.
    if (policy_->holdsBack()) return;
    bool failed, stopped;
    {
      MutexLock lock(state_.mutex);
      if (state_.resume || state_.cancelled()) return;
      failed = state_.failed;
      stopped = state_.stopAsked();
    }
    if (!failed && !stopped) {
      // Words the engine never reported (it merges some) are due at the end.
      const std::uint32_t end = std::uint32_t(prepared_text_.inputToOriginal.size());
      for (std::size_t index : wordsDue(prepared_text_, end, 0, nextWord_)) {
        addWord(index, framesOut_);
      }
    }
    policy_->endOfText(!failed && !stopped, framesOut_);
  }

  // Fixed at creation.
  Engine* const engine_;
  const UtteranceText text_;
  const VoiceChoice voice_;
  // The voices that a document's voice elements may name, and the engine of those without one.
  const std::shared_ptr<const VoiceCatalogue> catalogue_;
  Engine* const primary_;
  // What the synthesis shares with the policy, and the policy: playback aloud, or a render.
  JobState state_;
  const std::unique_ptr<OutputPolicy> policy_;

  // Engine thread only (or a feeder or turn thread, while the engine thread leaves this job
  // alone).
  bool prepared_ = false;
  PreparedText prepared_text_;
  SpeechSettings preparedFor_;
  Plan plan_;
  std::size_t nextPiece_ = 0;
  std::size_t nextWord_ = 0;
  std::size_t nextError_ = 0;
  int lastSentence_ = 0;         // the sentence of the last word synthesised
  std::uint64_t framesOut_ = 0;  // the output position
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
  bool cutting_ = false;  // the synthesis stops at cutAt_; its further events are dropped
};

Core::Core() {
  // The engines are made before the threads that use them, so that they outlive them.
  openEngines();
  // Threads that cannot start now are tried again, and their failure reported, by a snapshot.
  static_cast<void>(startThreads());
}

Status Core::startThreads() {
  MutexLock lock(threadsMutex_);
  Status started;
  if (!engineThread_.joinable()) {
    started = platform::startThread(
        "the speech engine thread", [this] { engineLoop(); }, &engineThread_);
  }
  if (engineThread_.joinable() && !schedulerThread_.joinable()) {
    started = platform::startThread(
        "the speech scheduler thread", [this] { schedulerLoop(); }, &schedulerThread_);
  }
  return started;
}

Core::~Core() {
  quitting_.store(true, std::memory_order_release);
  {
    MutexLock lock(mutex_);
    quit_ = true;
  }
  engineCv_.notify_all();
  schedulerCv_.notify_all();
  turnCv_.notify_all();
  if (engineThread_.joinable()) engineThread_.join();
  if (schedulerThread_.joinable()) schedulerThread_.join();
  // The turns running end as the engine thread's own would; those still queued are dropped.
  // Only the engine thread started turn threads, and it has ended.
  std::vector<std::thread> turnThreads;
  {
    MutexLock lock(mutex_);
    turnThreads.swap(turnThreads_);
  }
  for (std::thread& thread : turnThreads) thread.join();
  {
    MutexLock lock(mutex_);
    turns_.clear();
    turning_.clear();
  }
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
  auto run = [this, feed = std::move(feed)]() mutable {
    feed();
    // What the feeder holds (its job) goes before the core may be gone.
    feed = nullptr;
    wakeEngine();
    MutexLock lock(mutex_);
    --feeders_;
    feedersCv_.notify_all();
  };
  // The body is copied into the thread only once it started: without one, the feeder runs on
  // the engine thread itself, which serves the other utterances only once it is done.
  auto shared = std::make_shared<decltype(run)>(std::move(run));
  const Status started =
      platform::startDetachedThread("a speech feeder thread", [shared] { (*shared)(); });
  if (!started.ok()) {
    logLine("Speech goes on without a thread of its own for a document: " + started.message());
    (*shared)();
  }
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
  // Threads that could not be started before are tried again: the limit may have been passing.
  // Without them speech is not available, and why is kept for those who ask.
  const Status threads = startThreads();
  StatusOr<Engine*> chosen = threads.ok() ? chosenEngine() : StatusOr<Engine*>(threads);
  if (!chosen.ok()) {
    EngineSnapshot none;
    none.error = chosen.status().message();
    none.catalogue = std::make_shared<VoiceCatalogue>();
    return none;
  }
  std::vector<std::string> passedOver;
  std::vector<Engine*> engines = chosenEngines(&passedOver);
  if (engines.empty() || engines.front() != *chosen) engines.insert(engines.begin(), *chosen);
  std::vector<std::uint64_t> generations;
  for (Engine* engine : engines) generations.push_back(engine->voiceGeneration());
  {
    MutexLock lock(mutex_);
    if (cacheValid_ && cacheEngines_ == engines && cacheGenerations_ == generations) {
      return cache_;
    }
  }
  EngineSnapshot fresh = onEngineThread([&engines, &passedOver] {
    EngineSnapshot s;
    // The primary engine: without it, or without its voices, speech is not available.
    StatusOr<Engine*> ready = initializedEngine(engines.front());
    StatusOr<std::vector<EngineVoice>> voices =
        ready.ok() ? (*ready)->listVoices() : StatusOr<std::vector<EngineVoice>>(ready.status());
    if (!voices.ok()) {
      // Without its voices the engine can say nothing: speech is not available, and why is
      // kept for those who ask.
      s.error = ready.ok() ? "its voices could not be listed: " + voices.status().message()
                           : voices.status().message();
      s.catalogue = std::make_shared<VoiceCatalogue>();
      return s;
    }
    s.engine = *ready;
    s.sampleRate = s.engine->sampleRate();
    std::vector<EngineVoice> all = std::move(*voices);
    for (EngineVoice& voice : all) voice.engine = s.engine;
    // The other engines add their voices, delivered at the primary engine's rate. One that
    // cannot is left out, and says why once in the process.
    static bool toldWhy = false;
    std::vector<std::string> leftOut = passedOver;
    for (std::size_t i = 1; i < engines.size(); ++i) {
      Engine* engine = engines[i];
      StatusOr<Engine*> other = initializedEngine(engine);
      StatusOr<std::vector<EngineVoice>> theirs =
          other.ok() ? engine->listVoices() : StatusOr<std::vector<EngineVoice>>(other.status());
      if (theirs.ok() && !engine->useSampleRate(s.sampleRate)) {
        theirs = Status(StatusCode::kFailedPrecondition,
                        "it cannot deliver samples at " + std::to_string(s.sampleRate) + " Hz");
      }
      if (!theirs.ok()) {
        leftOut.push_back(std::string(engine->name()) + ": " + theirs.status().message());
        continue;
      }
      for (EngineVoice& voice : *theirs) {
        voice.engine = engine;
        all.push_back(std::move(voice));
      }
    }
    if (!toldWhy) {
      for (const std::string& why : leftOut) logLine("Voices left out: " + why);
      toldWhy = true;
    }
    s.catalogue = std::make_shared<VoiceCatalogue>(buildCatalogue(std::move(all)));
    return s;
  });
  MutexLock lock(mutex_);
  cache_ = fresh;
  cacheEngines_ = engines;
  cacheGenerations_ = generations;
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
                           std::u16string_view text, const SpeechSettings& settings,
                           PhonemeNotation notation) {
  Engine* engine = voice.engine != nullptr ? voice.engine : snapshot.engine;
  if (snapshot.engine == nullptr) return {};
  const PreparedText prepared = prepareText(text, settings);
  return onEngineThread([engine, &voice, &prepared, notation] {
    return engine->textToPhonemes(voice, prepared.input, prepared.ssml, prepared.phonemes,
                                  notation);
  });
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
        bool handedOut = false;
        for (std::size_t k = 0; k < jobs_.size() && job == nullptr; ++k) {
          std::size_t i = (roundRobin_ + k) % jobs_.size();
          if (turning(jobs_[i].get()) || !jobs_[i]->wantsWork()) continue;
          roundRobin_ = i + 1;
          if (jobs_[i]->worksOffEngineThread() && runTurn(jobs_[i])) {
            // Its turn runs on a turn thread; the engine thread looks for the next job.
            handedOut = true;
            continue;
          }
          job = jobs_[i];
        }
        if (handedOut && job == nullptr) continue;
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

bool Core::runTurn(const std::shared_ptr<Job>& job) {
  if (idleTurnThreads_ <= turns_.size() && turnThreads_.size() < job->engine()->piecesAtOnce()) {
    std::thread thread;
    const Status started = platform::startThread(
        "a speech turn thread", [this] { turnLoop(); }, &thread);
    if (started.ok()) {
      turnThreads_.push_back(std::move(thread));
      ++idleTurnThreads_;
    } else {
      logLine(started.message());
      if (turnThreads_.empty()) return false;
    }
  }
  turning_.push_back(job.get());
  turns_.push_back(job);
  turnCv_.notify_one();
  return true;
}

void Core::turnLoop() {
  UniqueLock lock(mutex_);
  for (;;) {
    while (!quit_ && turns_.empty()) turnCv_.wait(lock.native());
    if (quit_) return;
    std::shared_ptr<Job> job = std::move(turns_.front());
    turns_.pop_front();
    --idleTurnThreads_;
    lock.unlock();
    try {
      job->work();
    } catch (const std::exception& e) {
      logLine(std::string("A speech turn thread caught: ") + e.what());
    }
    lock.lock();
    std::erase(turning_, job.get());
    ++idleTurnThreads_;
    // The job may have work again, and the engine thread looks for it.
    engineCv_.notify_all();
    lock.unlock();
    job.reset();
    lock.lock();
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

void wakeEngineThread() { core().wakeEngine(); }
void runFeeder(std::function<void()> feed) { core().runFeeder(std::move(feed)); }
bool engineQuitting() { return core().quitting(); }
void logSpeechLine(const std::string& text) { logLine(text); }

std::shared_ptr<Utterance> speak(const EngineSnapshot& snapshot, SpeakRequest request) {
  return core().start(snapshot, std::move(request));
}

std::string textToPhonemes(const EngineSnapshot& snapshot, const VoiceChoice& voice,
                           std::u16string_view text, const SpeechSettings& settings,
                           PhonemeNotation notation) {
  return core().phonemes(snapshot, voice, text, settings, notation);
}

}  // namespace zqv::engine
