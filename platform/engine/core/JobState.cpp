/*
 * Guards an utterance's life stage and delivers its events, and wraps each policy hook in the
 * utterance's lock. The public calls of the policy take the lock, check the stage or generation,
 * and only then run the hook that playback or a render supplies. A run begins with startRun, and a
 * later bump of the generation makes goesOn and add turn its output away.
 */
#include "engine/core/JobState.h"

#include <exception>

namespace zqv::engine {

bool settingsChangeSynthesis(const SpeechSettings& before, const SpeechSettings& after,
                             bool settingsInInput) {
  // A pitch change alone counts only when the input holds the settings; rate and volume also count
  // when their engine values differ.
  const bool same = before.rateWordsPerMinute == after.rateWordsPerMinute &&
                    before.volume == after.volume && before.pitchBase == after.pitchBase &&
                    before.pitchModulation == after.pitchModulation;
  return engineRate(before.rateWordsPerMinute) != engineRate(after.rateWordsPerMinute) ||
         engineVolume(before.volume) != engineVolume(after.volume) || (settingsInInput && !same);
}

void JobState::emit(const SpeechEvent& ev) {
  if (ended()) return;
  try {
    sink_(ev);
  } catch (const std::exception& e) {
    // Swallowed here, so that finish still ends the utterance when its event fails.
    logSpeechLine(std::string("A speech event could not be delivered: ") + e.what());
  }
}

void JobState::finish(bool spokenToEnd, std::uint64_t frame, bool fileKept) {
  if (ended()) return;
  SpeechEvent ev;
  ev.kind = SpeechEvent::Kind::kFinish;
  ev.spokenToEnd = spokenToEnd;
  ev.frame = frame;
  ev.fileKept = fileKept;
  emit(ev);
  // Set after emit, which drops events once the utterance has ended.
  stage_ = stage_ == Stage::kStopping ? Stage::kStopped : Stage::kFinished;
}

void OutputPolicy::stop(Boundary boundary) {
  MutexLock lock(state_.mutex);
  if (!state_.speaking()) return;
  stopAt(boundary);
}

void OutputPolicy::stopWhereDelivered(
    const std::function<std::optional<std::uint64_t>()>& undelivered) {
  MutexLock lock(state_.mutex);
  if (!state_.speaking()) return;
  // The callback runs with the lock held, so it must not take it again.
  stopAtFrame(undelivered());
}

bool OutputPolicy::goesOn() {
  MutexLock lock(state_.mutex);
  // Tested first: a superseded run ends even where the policy writes after a stop.
  if (state_.cancelled()) return false;
  return !state_.stopAsked() || writesAfterStop();
}

void OutputPolicy::pause(Boundary boundary) {
  MutexLock lock(state_.mutex);
  if (!state_.speaking()) return;
  pauseAt(boundary);
}

bool OutputPolicy::resume() {
  MutexLock lock(state_.mutex);
  return resumeLocked();
}

bool OutputPolicy::wantsWork() {
  MutexLock lock(state_.mutex);
  if (state_.ended()) return false;
  return wantsWorkLocked();
}

SpeechSettings OutputPolicy::settingsForResume() {
  MutexLock lock(state_.mutex);
  state_.cutForSettings = false;
  settingsApplied();
  return state_.settings;
}

std::optional<std::uint64_t> OutputPolicy::startRun() {
  MutexLock lock(state_.mutex);
  state_.runGeneration = state_.generation;
  return runStart();
}

void OutputPolicy::add(SpeechEvent ev, std::size_t word) {
  MutexLock lock(state_.mutex);
  if (!state_.speaking() || state_.cancelled()) return;
  added(std::move(ev), word);
}

bool OutputPolicy::cutsAtWord(std::size_t word, bool newSentence) {
  MutexLock lock(state_.mutex);
  if (!cutsHere(newSentence) && !state_.cutForSettings) return false;
  // One cut serves both reasons, since settingsForResume reads the latest settings.
  state_.cutForSettings = false;
  Resume resume;
  resume.word = word;
  state_.resume = resume;
  return true;
}

}  // namespace zqv::engine
