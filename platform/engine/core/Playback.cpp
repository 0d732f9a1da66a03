#include "engine/core/Playback.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/core/SpeakingLock.h"

namespace zqv::engine {
namespace {

// An SSML document is one piece: inside it the synthesis waits while the utterance is this far
// ahead of playback.
constexpr double kSecondsAheadInsidePiece = 6.0;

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

}  // namespace

void setAloudSamplesObserver(AloudSamplesObserver observer) {
  MutexLock lock(gTapMutex);
  gTap = observer ? std::make_shared<const AloudSamplesObserver>(std::move(observer)) : nullptr;
  gTapSet.store(gTap != nullptr, std::memory_order_release);
}

BoundaryPoint boundaryPoint(const std::deque<Timed>& timed, Boundary boundary, int heardSentence,
                            std::uint64_t played, bool allHeard) {
  BoundaryPoint point;
  for (const Timed& t : timed) {
    if (t.event.kind != SpeechEvent::Kind::kWord) continue;
    if (boundary == Boundary::kSentence && t.sentence <= heardSentence) continue;
    point.reached = t.frame <= played;
    point.wordFrame = t.frame;
    return point;
  }
  point.reached = allHeard;
  return point;
}

Playback::Playback(JobState& state, std::unique_ptr<audio::AudioStream> stream, int sampleRate)
    : OutputPolicy(state), stream_(std::move(stream)), sampleRate_(sampleRate) {
  beginSpeakingAloud();
}

Playback::~Playback() {
  // The finish releases the lock of speech aloud; an utterance dropped unfinished does here.
  if (!state_.ended()) endSpeakingAloud();
}

void Playback::stopAt(Boundary boundary) {
  if (boundary != Boundary::kImmediate) {
    // The scheduler stops when playback reaches the boundary.
    stopAt_ = boundary;
    return;
  }
  stopNow();
}

void Playback::pauseAt(Boundary boundary) {
  if (boundary != Boundary::kImmediate) {
    // The scheduler holds playback when the boundary is heard.
    pauseAt_ = boundary;
    return;
  }
  if (!paused_) paused_.emplace();
  stream_->setPaused(true);
}

bool Playback::resumeLocked() {
  pauseAt_.reset();
  if (!paused_) return false;
  paused_.reset();
  stream_->setPaused(false);
  return true;
}

void Playback::settingsChanged() { settingsPending_ = true; }

double Playback::framesQueued() const {
  return double(stream_->framesWritten() - stream_->framesPlayed());
}

bool Playback::wantsWorkLocked() {
  if (feeding_ || state_.stopAsked()) return false;
  // A pause holds the stream; synthesis may go on up to the usual distance ahead.
  if (synthDone_ && !state_.resume) return false;
  return framesQueued() < kSecondsAhead * sampleRate_;
}

bool Playback::beforeWork(bool stopped, std::uint64_t) { return !stopped; }

void Playback::prepared(const PreparedText& text, const Plan&) { document_ = text.ssml; }

void Playback::synthesize(std::function<void()> next) {
  if (!document_) {
    next();
    return;
  }
  // A document is one piece, which waits inside itself while it is far ahead of playback (or
  // paused): it is synthesised on a feeder thread of its own, so that the engine thread goes on
  // serving the other utterances meanwhile. This job has no work for the engine thread until
  // the feeder is done. `next` holds the job, and so this policy, until the feeder ends.
  {
    MutexLock lock(state_.mutex);
    feeding_ = true;
  }
  runFeeder([this, next = std::move(next)] {
    next();
    MutexLock lock(state_.mutex);
    feeding_ = false;
  });
}

std::optional<std::uint64_t> Playback::runStart() {
  // A restart dropped what was queued: the output goes on from where playback is.
  return stream_->framesWritten();
}

bool Playback::write(const std::int16_t* samples, std::size_t count) {
  // Inside a document, which is one piece, wait for playback to catch up (on a feeder thread).
  // A piece of plain text is cut at a word instead, once far enough ahead.
  for (; count > 0 && document_;) {
    UniqueLock lock(state_.mutex);
    if (!state_.speaking() || state_.cancelled() || engineQuitting()) return false;
    // Paused, the wait could last as long as the pause: the document goes on to its next word
    // instead, where it is cut (see cutsHere), and the worker is free meanwhile.
    if (paused_ || framesQueued() < kSecondsAheadInsidePiece * sampleRate_) break;
    lock.unlock();
    std::this_thread::sleep_for(kEngineIdleTick);
  }
  MutexLock lock(state_.mutex);
  if (!state_.speaking() || state_.cancelled()) return false;
  if (count > 0) {
    tapSamples(stream_->framesWritten(), samples, count);
    if (!stream_->write(samples, count)) {
      logSpeechLine("Speech stopped: the audio output failed: " + stream_->lastError());
      state_.failed = true;
      return false;
    }
  }
  return true;
}

void Playback::added(SpeechEvent ev, std::size_t word) {
  // Events never run ahead of one another, whatever the engine's timing says.
  std::uint64_t frame = ev.frame;
  if (!timed_.empty()) frame = std::max(frame, timed_.back().frame);
  const int sentence = ev.sentence;
  timed_.push_back({frame, sentence, word, std::move(ev)});
}

bool Playback::cutsHere(bool) {
  // A long sentence must not keep the engine thread to itself: once speech aloud is far enough
  // ahead of playback, the piece is cut at this word and goes on from it when playback has
  // caught up, while the engine serves the other synthesizers. A document of commands or SSML
  // is one piece, which would have to be synthesised again from its start: it waits inside the
  // piece instead (on its feeder thread), unless it is paused, when the wait would hold an
  // engine worker for as long as the pause lasts.
  return (!document_ || paused_) && framesQueued() >= kSecondsAheadInsidePiece * sampleRate_;
}

void Playback::endOfText(bool, std::uint64_t) {
  // What was synthesised before a failure is still played; the finish then says NO.
  MutexLock lock(state_.mutex);
  if (!state_.cancelled()) synthDone_ = true;
}

void Playback::tick() {
  MutexLock lock(state_.mutex);
  if (state_.ended()) return;
  if (stream_->failed()) {
    // Nothing more can be heard (the sound server went away): the utterance ends now.
    if (!state_.failed) logSpeechLine("Speech stopped: " + stream_->lastError());
    state_.failed = true;
    timed_.clear();
    finish(false);
    return;
  }
  const std::uint64_t played = stream_->framesPlayed();
  const bool allHeard = synthDone_ && played >= stream_->framesWritten();
  if (stopAt_ || pauseAt_) {
    const BoundaryPoint point =
        boundaryPoint(timed_, stopAt_ ? *stopAt_ : *pauseAt_, heardSentence_, played, allHeard);
    if (point.reached) {
      if (stopAt_) {
        stopNow();
        return;
      }
      pauseAt_.reset();
      paused_ = Paused{point.wordFrame};
      stream_->setPaused(true);
      return;
    }
  }
  if (settingsPending_ && !stopAt_) {
    // New settings apply from the word after the one being heard: the first word not yet
    // released. Once playback reaches it, what was synthesised from there on is dropped and
    // synthesised again. Without such a word, none of what is queued is to be spoken again:
    // the engine applies the settings at the next word it synthesises.
    auto next = std::find_if(timed_.begin(), timed_.end(), [](const Timed& t) {
      return t.event.kind == SpeechEvent::Kind::kWord;
    });
    if (next == timed_.end()) {
      settingsPending_ = false;
      state_.cutForSettings = true;
    } else if (next->frame <= played) {
      restartAt(next, played);
      return;
    }
  }
  // An event is due once the first sample it describes has been played. Paused at a boundary,
  // nothing beyond it is released until speech continues.
  const std::uint64_t due =
      paused_ && paused_->holdFrame ? std::min(played, *paused_->holdFrame) : played;
  while (!timed_.empty() && timed_.front().frame < due) {
    Timed t = std::move(timed_.front());
    timed_.pop_front();
    if (t.event.kind == SpeechEvent::Kind::kWord) heardSentence_ = t.sentence;
    state_.emit(t.event);
  }
  if (synthDone_ && played >= stream_->framesWritten() && !paused_) {
    // All is heard: what is left describes the very end of the audio.
    for (const Timed& t : timed_) state_.emit(t.event);
    timed_.clear();
    finish(!state_.failed);
  }
}

// Playback reached `next`, the first word not yet heard, and the settings changed since it was
// synthesised.
void Playback::restartAt(std::deque<Timed>::iterator next, std::uint64_t played) {
  for (auto it = timed_.begin(); it != next; ++it) state_.emit(it->event);
  Resume resume;
  resume.word = next->word;
  // The scheduler notices the boundary up to a tick late, and the start of the word may have
  // been heard already.
  resume.heardOfWord = std::min<std::uint64_t>(played - std::min(played, next->frame),
                                               std::uint64_t(sampleRate_) / 20);
  timed_.clear();
  stream_->discardQueued();
  state_.resume = resume;
  ++state_.generation;
  settingsPending_ = false;
  state_.cutForSettings = false;
  synthDone_ = false;
  wakeEngineThread();
}

void Playback::stopNow() {
  state_.beginStop();
  stopAt_.reset();
  timed_.clear();
  stream_->discardQueued();
  finish(false);
}

void Playback::finish(bool spokenToEnd) {
  if (state_.ended()) return;
  // Released before the finish is posted, so that whoever receives it no longer sees this
  // process speaking because of this utterance.
  endSpeakingAloud();
  // The finish comes where playback is, the end of what was heard.
  state_.finish(spokenToEnd, std::min(stream_->framesPlayed(), stream_->framesWritten()), false);
}

}  // namespace zqv::engine
