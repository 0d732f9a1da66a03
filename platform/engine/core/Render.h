// The policy of a render into a file: synthesis goes as fast as the engine goes (the pieces after
// the one being written synthesised ahead on free engine workers), events are released as soon
// as the audio they describe is written, and the file is finished at the end. Its turns run on
// the engine thread or, where the engine takes calls from several threads, on a turn thread of
// the core; one turn at a time, so what follows calls "the render's thread" whichever it is.
//
// Paused at a word or sentence boundary, the render is cut at the first word the engine reports
// beyond it and goes on from that word; paused at once, it writes and releases nothing more,
// holds back what the engine gives up to the next word, and is cut there. Continued before
// that word, it writes what was held and goes on. Stopped, the file is abandoned or finished by
// the render's thread, which owns it.
//
// The file is written kRenderSecondsHeldBack of audio behind the synthesis, at least (and all of
// it at the end), so that a stop where the events delivered end can end the file there although
// the render is ahead of the delivery: what was held back beyond that frame is dropped. When
// that frame is beyond what was synthesised (the engine reports events before their audio), the
// render writes on up to it; with no frame (every event was delivered), up to the next event
// the engine reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/audio/AudioFile.h"
#include "engine/core/JobState.h"
#include "engine/core/PiecesAhead.h"

namespace zqv::engine {

class Render final : public OutputPolicy {
 public:
  Render(JobState& state, std::unique_ptr<audio::AudioFileWriter> file, Engine* engine,
         VoiceChoice voice, std::uint32_t textLength, int sampleRate);

  bool beforeWork(bool stopped, std::uint64_t framesOut) override;
  void prepared(const PreparedText& text, const Plan& plan) override;
  std::uint32_t minPieceCodePoints() const override { return kRenderPieceCodePoints; }
  bool worksOffEngineThread() const override;
  void synthesize(std::function<void()> next) override { next(); }
  bool pieceReady(std::size_t index, const Plan& plan, const std::string& input,
                  const SynthParams& params) override;
  std::unique_ptr<RecordedPiece> startPiece(std::size_t index, const SynthParams& params) override;
  bool beforeOutput(std::uint64_t frame) override;
  bool write(const std::int16_t* samples, std::size_t count) override;
  bool holdsBack() const override { return holding_; }
  void endOfText(bool spokenToEnd, std::uint64_t framesOut) override;
  void dropAhead() override;
  void tick() override {}

 private:
  void stopAt(Boundary boundary) override ZQV_REQUIRES(state_.mutex);
  void stopAtFrame(std::optional<std::uint64_t> frame) override ZQV_REQUIRES(state_.mutex);
  bool writesAfterStop() override ZQV_REQUIRES(state_.mutex);
  void pauseAt(Boundary boundary) override ZQV_REQUIRES(state_.mutex);
  bool resumeLocked() override ZQV_REQUIRES(state_.mutex);
  void settingsChanged() override ZQV_REQUIRES(state_.mutex);
  void settingsApplied() override ZQV_REQUIRES(state_.mutex) {}
  bool wantsWorkLocked() override ZQV_REQUIRES(state_.mutex);
  std::optional<std::uint64_t> runStart() override ZQV_REQUIRES(state_.mutex) {
    return std::nullopt;
  }
  void added(SpeechEvent ev, std::size_t word) override ZQV_REQUIRES(state_.mutex);
  bool cutsHere(bool newSentence) override ZQV_REQUIRES(state_.mutex);

  // Paused at once, starts holding back what the engine gives; continued, writes what was held.
  // False when the render was stopped or the file failed.
  bool holdWhilePaused() ZQV_EXCLUDES(state_.mutex);
  // Writes and releases what a paused render held back. False when the file failed.
  bool writeHeld() ZQV_EXCLUDES(state_.mutex);
  // Gives samples to the file, which takes them kRenderSecondsHeldBack behind. False when the
  // file failed.
  bool toFile(const std::int16_t* samples, std::size_t count) ZQV_EXCLUDES(state_.mutex);
  // Writes what is held back, up to `frames` of it. False when the file failed.
  bool flushHeldBack(std::size_t frames) ZQV_EXCLUDES(state_.mutex);
  // Once stopped where the events delivered end: the frames the file may still take (0 when it
  // is complete), or nothing while it ends at the next event. Drops what was held back beyond
  // the end.
  std::optional<std::uint64_t> roomBeforeStop() ZQV_EXCLUDES(state_.mutex);
  // The same at an event for the output at `frame`, where the file ends when the stop left the
  // end to the next event.
  std::optional<std::uint64_t> roomAtEvent(std::uint64_t frame) ZQV_EXCLUDES(state_.mutex);
  void endFile(bool spokenToEnd, std::uint64_t framesOut) ZQV_EXCLUDES(state_.mutex);
  // The file failed: an error event says why, at the end of the text, since no character of
  // the text is at fault.
  void emitOutputError(const std::string& message) ZQV_REQUIRES(state_.mutex);
  // Asks for the pieces from `from` on to be synthesised ahead, as far as the pool has workers
  // and the text ahead stays within its bound.
  void askAhead(std::size_t from, const Plan& plan, const std::string& input,
                const SynthParams& params);

  // Fixed at creation.
  const std::unique_ptr<audio::AudioFileWriter> file_;  // the render's thread's
  Engine* const engine_;
  const VoiceChoice voice_;
  const std::uint32_t textLength_;
  const std::size_t heldBackFrames_;  // kRenderSecondsHeldBack at the render's rate

  // The pause, under the lock: paused at once (nothing more is written or released), and the
  // boundary to pause at (the first word the engine reports beyond it is cut, and the render is
  // paused there).
  bool paused_ ZQV_GUARDED_BY(state_.mutex) = false;
  std::optional<Boundary> pauseAt_ ZQV_GUARDED_BY(state_.mutex);
  // Stopped where the events delivered end: the file ends at this frame, or, when the frame is
  // not known yet, at the next event.
  bool stopAtFrame_ ZQV_GUARDED_BY(state_.mutex) = false;
  std::optional<std::uint64_t> endFrame_ ZQV_GUARDED_BY(state_.mutex);
  // Frames given to the file (written, or held back from it): the position of the next sample.
  std::uint64_t framesGiven_ ZQV_GUARDED_BY(state_.mutex) = 0;

  // The render's thread only (and the engine thread between turns).
  std::unique_ptr<PiecesAhead> ahead_;  // the pieces synthesised ahead, when possible
  std::size_t nextPiece_ = 0;           // the piece after the one being written
  std::size_t pieces_ = 0;              // of the plan
  // Paused at once: what the engine gave since, not yet written or released.
  bool holding_ = false;
  std::vector<std::int16_t> held_;
  std::vector<SpeechEvent> heldEvents_;
  // The last samples given to the file, not yet written.
  std::vector<std::int16_t> heldBack_;
};

}  // namespace zqv::engine
