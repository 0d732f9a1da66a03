#include "engine/core/Render.h"

#include <algorithm>

namespace zqv::engine {

Render::Render(JobState& state, std::unique_ptr<audio::AudioFileWriter> file, Engine* engine,
               VoiceChoice voice, std::uint32_t textLength, int sampleRate)
    : OutputPolicy(state),
      file_(std::move(file)),
      engine_(engine),
      voice_(std::move(voice)),
      textLength_(textLength),
      heldBackFrames_(std::size_t(kRenderSecondsHeldBack * std::max(sampleRate, 1))) {}

bool Render::worksOffEngineThread() const { return engine_ != nullptr && engine_->concurrent(); }

void Render::stopAt(Boundary) {
  // Whatever the boundary: the file is ended at the render's next turn.
  state_.beginStop();
}

void Render::stopAtFrame(std::optional<std::uint64_t> frame) {
  stopAtFrame_ = true;
  endFrame_ = frame;
  state_.beginStop();
}

bool Render::writesAfterStop() {
  return stopAtFrame_ && !state_.failed && (!endFrame_ || framesGiven_ < *endFrame_);
}

std::optional<std::uint64_t> Render::roomBeforeStop() {
  std::uint64_t end;
  std::uint64_t given;
  {
    MutexLock lock(state_.mutex);
    if (!stopAtFrame_) return 0;
    if (!endFrame_) return std::nullopt;
    end = *endFrame_;
    given = framesGiven_;
    if (given <= end) return end - given;
    // Given beyond the end: what is still held back of that is dropped (what was written
    // stays, and the file ends there).
    const std::uint64_t drop = std::min<std::uint64_t>(given - end, heldBack_.size());
    framesGiven_ -= drop;
    endFrame_ = framesGiven_;
    heldBack_.resize(heldBack_.size() - std::size_t(drop));
  }
  return 0;
}

bool Render::toFile(const std::int16_t* samples, std::size_t count) {
  {
    MutexLock lock(state_.mutex);
    framesGiven_ += count;
  }
  heldBack_.insert(heldBack_.end(), samples, samples + count);
  // Written in batches, so that the samples kept are moved only once per batch.
  if (heldBack_.size() < 2 * heldBackFrames_) return true;
  return flushHeldBack(heldBack_.size() - heldBackFrames_);
}

bool Render::flushHeldBack(std::size_t frames) {
  frames = std::min(frames, heldBack_.size());
  if (frames == 0) return true;
  const bool written = file_->write(heldBack_.data(), frames);
  heldBack_.erase(heldBack_.begin(), heldBack_.begin() + std::ptrdiff_t(frames));
  if (!written) {
    MutexLock lock(state_.mutex);
    state_.failed = true;
  }
  return written;
}

std::optional<std::uint64_t> Render::roomAtEvent(std::uint64_t frame) {
  {
    MutexLock lock(state_.mutex);
    // Stopped where the events delivered end, every one of them: the file ends at this one.
    if (stopAtFrame_ && !endFrame_) endFrame_ = std::max(frame, framesGiven_);
  }
  return roomBeforeStop();
}

bool Render::beforeOutput(std::uint64_t frame) {
  std::optional<std::uint64_t> room = roomAtEvent(frame);
  if (!room || *room > 0 || holdWhilePaused()) return true;
  // Stopped, perhaps only since the room was asked: the room that the stop leaves decides.
  room = roomAtEvent(frame);
  return !room || *room > 0;
}

void Render::pauseAt(Boundary boundary) {
  if (boundary != Boundary::kImmediate) {
    // The synthesis is cut when it reaches the boundary.
    pauseAt_ = boundary;
    return;
  }
  paused_ = true;
}

bool Render::resumeLocked() {
  pauseAt_.reset();
  if (!paused_) return false;
  paused_ = false;
  return true;
}

void Render::settingsChanged() { state_.cutForSettings = true; }

bool Render::wantsWorkLocked() {
  // A stopped render still has to be finished.
  if (state_.stopAsked()) return true;
  if (paused_) return false;
  // The next piece is being synthesised ahead: nothing to do until it is done, or until another
  // piece is done, which may leave room to ask for more. (A failed synthesis has no next
  // piece.)
  return state_.resume || !ahead_ || nextPiece_ >= pieces_ || state_.failed ||
         !ahead_->requested(nextPiece_) || ahead_->ready(nextPiece_) || ahead_->doneSinceSeen();
}

bool Render::beforeWork(bool stopped, std::uint64_t framesOut) {
  if (stopped || (holding_ && !writeHeld())) {
    endFile(false, framesOut);
    return false;
  }
  return true;
}

void Render::prepared(const PreparedText& text, const Plan& plan) {
  pieces_ = plan.pieces.size();
  if (!text.ssml && plan.pieces.size() > 1 && piecesAheadPossible(engine_)) {
    ahead_ =
        std::make_unique<PiecesAhead>(engine_, voice_, text.phonemes, [] { wakeEngineThread(); });
  }
}

bool Render::pieceReady(std::size_t index, const Plan& plan, const std::string& input,
                        const SynthParams& params) {
  if (!ahead_) return true;
  askAhead(index, plan, input, params);
  // A piece that could not be asked for (no thread to make it) is made in place.
  return !ahead_->requested(index) || ahead_->ready(index);
}

void Render::askAhead(std::size_t from, const Plan& plan, const std::string& input,
                      const SynthParams& params) {
  // Pieces done from here on are seen by the next look.
  ahead_->sawDone();
  // As many pieces synthesising as the engine synthesises at once (its workers), and a little
  // more, so that a worker that ends one finds the next; the pieces done behind one that is not yet
  // done do not count against that, only against the audio they may hold.
  const std::size_t pool = engine_->piecesAtOnce();
  const std::size_t maxInFlight = pool + 1;
  const std::size_t last = std::min(plan.pieces.size(), from + 4 * pool + 2);
  std::size_t inFlight = ahead_->piecesInFlight();
  std::uint32_t codePointsInFlight = ahead_->codePointsInFlight();
  const bool roomForDone = ahead_->bytesDone() <= PiecesAhead::kMaxBytesDone;
  for (std::size_t i = from; i < last; ++i) {
    const PlanPiece& piece = plan.pieces[i];
    const std::uint32_t codePoints = piece.cpEnd - piece.cpBegin;
    const bool asked = ahead_->requested(i);
    if (i > from && !asked &&
        (!roomForDone || inFlight >= maxInFlight ||
         codePointsInFlight + codePoints > PiecesAhead::kMaxCodePointsAhead)) {
      break;
    }
    SynthParams pieceParams = params;
    pieceParams.startsUtterance = i == 0;
    ahead_->request(i, input.substr(piece.byteBegin, piece.byteEnd - piece.byteBegin), codePoints,
                    pieceParams);
    if (!ahead_->requested(i)) break;  // no thread to make it: the next look tries again
    if (!asked) {
      ++inFlight;
      codePointsInFlight += codePoints;
    }
  }
}

std::unique_ptr<RecordedPiece> Render::startPiece(std::size_t index, const SynthParams& params) {
  nextPiece_ = index + 1;
  return ahead_ ? ahead_->take(index, params) : nullptr;
}

// A render paused at once writes nothing more and gives no more events; what the engine gives
// until the next word is held back, and synthesis stops there (see cutsHere).
bool Render::holdWhilePaused() {
  bool paused;
  {
    MutexLock lock(state_.mutex);
    if (state_.stopAsked()) return false;
    paused = paused_;
  }
  if (paused) {
    holding_ = true;
  } else if (holding_) {
    return writeHeld();
  }
  return true;
}

bool Render::writeHeld() {
  holding_ = false;
  std::vector<std::int16_t> samples = std::move(held_);
  std::vector<SpeechEvent> events = std::move(heldEvents_);
  held_.clear();
  heldEvents_.clear();
  {
    MutexLock lock(state_.mutex);
    for (const SpeechEvent& ev : events) state_.emit(ev);
  }
  return toFile(samples.data(), samples.size());
}

bool Render::write(const std::int16_t* samples, std::size_t count) {
  std::optional<std::uint64_t> room = roomBeforeStop();
  if (room && *room == 0 && !holdWhilePaused()) {
    // Stopped, perhaps only since the room was asked: the room that the stop leaves decides.
    room = roomBeforeStop();
    if (room && *room == 0) return false;
  }
  if (!room || *room > 0) {
    // Stopped where the events delivered end, and not there yet: what comes before it is
    // written; the stop ends the pause.
    const std::size_t taken = room ? std::size_t(std::min<std::uint64_t>(*room, count)) : count;
    if (!toFile(samples, taken)) return false;
    return !room || taken < *room;
  }
  if (count == 0) return true;
  if (holding_) {
    held_.insert(held_.end(), samples, samples + count);
    return true;
  }
  return toFile(samples, count);
}

void Render::added(SpeechEvent ev, std::size_t) {
  // Released at once, unless held back while paused.
  if (holding_) {
    heldEvents_.push_back(std::move(ev));
  } else {
    state_.emit(ev);
  }
}

bool Render::cutsHere(bool newSentence) {
  const bool pauseHere =
      (holding_ && paused_) || (pauseAt_ && (*pauseAt_ != Boundary::kSentence || newSentence));
  if (pauseHere) {
    paused_ = true;
    pauseAt_.reset();
  }
  return pauseHere;
}

void Render::endOfText(bool spokenToEnd, std::uint64_t framesOut) {
  endFile(spokenToEnd, framesOut);
}

void Render::dropAhead() {
  if (ahead_) ahead_->clear();
}

void Render::endFile(bool spokenToEnd, std::uint64_t framesOut) {
  if (ahead_) ahead_->clear();
  roomBeforeStop();
  flushHeldBack(heldBack_.size());
  bool failed;
  {
    MutexLock lock(state_.mutex);
    failed = state_.failed;
    // The finish counts the frames in the file.
    if (!failed) framesOut = framesGiven_;
  }
  bool ok = false;
  std::string error;
  if (failed) {
    error = file_->lastError().message();
    file_->abandon();
  } else {
    Status finished = file_->finish();
    ok = finished.ok();
    error = finished.message();
    if (!ok) logSpeechLine("Speech could not finish its file: " + error);
  }
  MutexLock lock(state_.mutex);
  if (!ok && !error.empty()) emitOutputError(error);
  // The finish counts the frames written.
  state_.finish(ok && spokenToEnd, framesOut, ok);
}

void Render::emitOutputError(const std::string& message) {
  SpeechEvent ev;
  ev.kind = SpeechEvent::Kind::kError;
  ev.index = textLength_;
  ev.message.assign(message.begin(), message.end());
  for (std::size_t i = 0; i < message.size(); ++i) {
    // The message is the system's, in ASCII; anything else is not passed on as garbage.
    if (static_cast<unsigned char>(message[i]) >= 0x80) ev.message[i] = u'?';
  }
  state_.emit(ev);
}

}  // namespace zqv::engine
