// Pieces of a render synthesised ahead of the writer, on as many engine workers as are free.
//
// A render asks for the pieces after the one it writes; each is synthesised on a thread of a
// small process-wide set (one per engine worker) into a record of everything the engine gave, in
// order. The writer then replays the record through the same output it would have given the
// engine, so the file and its events are those of a synthesis in place: the output of a piece
// does not depend on which worker made it. A record made with other settings than the writer's
// of the moment is not used. Per render, at most a bounded amount of text is being synthesised
// ahead and the pieces done and not yet written hold a bounded amount of audio, so memory stays
// bounded whatever the text's length; a piece waits for room before it is asked for, never
// while it holds a worker. Renders of several synthesizers share the threads in the order of
// their requests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/api/Engine.h"
#include "internal/Status.h"

namespace zqv::engine {

// Everything the engine gave for one piece.
class RecordedPiece final : public SynthOutput {
 public:
  bool samples(const std::int16_t* samples, std::size_t frames) override;
  bool event(const SynthEvent& event) override;
  bool wanted() override {
    return cancelled == nullptr || !cancelled->load(std::memory_order_relaxed);
  }
  // Gives it all to `out` in the order it came, until `out` answers false.
  void replay(SynthOutput& out) const;
  // Bytes of the samples it holds.
  std::size_t bytes() const { return frames_ * sizeof(std::int16_t); }

  Status status;
  std::atomic<bool>* cancelled = nullptr;  // answering false once set

 private:
  struct Item {
    bool isEvent = false;
    std::size_t index = 0;  // into events_ or runs_
  };
  std::vector<Item> items_;
  std::vector<SynthEvent> events_;
  // Each run of samples as the engine gave it: blocks of their own size, which the allocator
  // reuses, rather than one buffer that grows by doubling.
  std::vector<std::vector<std::int16_t>> runs_;
  std::size_t frames_ = 0;
};

// The pieces ahead of one render.
class PiecesAhead {
 public:
  PiecesAhead(Engine* engine, VoiceChoice voice, bool phonemes, std::function<void()> onReady)
      : engine_(engine),
        voice_(std::move(voice)),
        phonemes_(phonemes),
        onReady_(std::move(onReady)),
        done_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  ~PiecesAhead();
  PiecesAhead(const PiecesAhead&) = delete;
  PiecesAhead& operator=(const PiecesAhead&) = delete;

  // How many code points of text may be synthesised ahead of the writer at once, and how many
  // bytes of samples the pieces done and not yet taken may hold before no more is asked for.
  static constexpr std::uint32_t kMaxCodePointsAhead = 4000;
  static constexpr std::size_t kMaxBytesDone = std::size_t(4) << 20;

  // Asks for piece `index` (its engine input and code point count) with `params`, unless it
  // was asked for already with the same params. Where no thread can make it (none could be
  // started), it is not asked for: requested() answers false, and the writer makes it itself.
  void request(std::size_t index, std::string input, std::uint32_t codePoints,
               const SynthParams& params);
  // Whether piece `index` was asked for.
  bool requested(std::size_t index) const;
  // Whether piece `index` was asked for and is done.
  bool ready(std::size_t index) const;
  // The record of piece `index` if it is done and was made with `params`; it is handed over.
  // The pieces up to `index` are dropped either way: the writer is past them.
  std::unique_ptr<RecordedPiece> take(std::size_t index, const SynthParams& params);
  // The pieces asked for and not yet done, and their code points.
  std::size_t piecesInFlight() const;
  std::uint32_t codePointsInFlight() const;
  // Bytes of samples that the pieces done and not yet taken hold.
  std::size_t bytesDone() const;
  // Whether a piece was done since the last sawDone(): there may be room to ask for more.
  bool doneSinceSeen() const { return done_->load(std::memory_order_acquire) != seenDone_; }
  void sawDone() { seenDone_ = done_->load(std::memory_order_acquire); }
  // Drops every piece not yet taken; those in progress are cancelled.
  void clear();

 private:
  struct Task {
    SynthParams params;
    std::string input;
    std::uint32_t codePoints = 0;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};
    std::unique_ptr<RecordedPiece> record;
  };

  Engine* const engine_;
  const VoiceChoice voice_;
  const bool phonemes_;
  const std::function<void()> onReady_;
  // Pieces done so far, counted by the threads that make them; what the writer last saw of it.
  const std::shared_ptr<std::atomic<std::uint64_t>> done_;
  std::uint64_t seenDone_ = 0;
  std::map<std::size_t, std::shared_ptr<Task>> tasks_;  // the writer's thread only
};

// Waits until no piece is being synthesised ahead or waiting to be, whoever asked for it. Pieces
// cancelled beforehand end at the engine's next chunk; a piece not cancelled is finished first.
void waitForPiecesAhead();

// Whether renders may synthesise pieces ahead: the engine takes calls from several threads and
// more than one worker may run.
bool piecesAheadPossible(const Engine* engine);

}  // namespace zqv::engine
