// What an engine worker's server (WorkerServer.cpp) asks of the engine it serves: the backend.
//
// The server speaks the protocol (Protocol.h), forks a child for every request, keeps the
// deadlines and relays what the children send; the backend is the engine itself. Each worker
// program is the server linked with one backend (zqv-engine-worker with espeak-ng's,
// zqv-flite-worker with flite's), so a worker runs the backend of the program the pool spawned.
//
// The server calls the backend in this order: initialize() in the worker, once (a worker forked
// from another has the backend as that one's initialize() and listedAhead() left it); then, in a
// voice server (a child of the worker that serves one voice), selectVoice() once; then, in a
// child of the voice server for each request, one of synthesize(), listVoices() or phonemes().
// Whatever the backend does in a child is lost when the child ends, so every request starts
// from the state the backend had after selectVoice().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/worker/Protocol.h"
#include "internal/Status.h"

namespace zqv::engine::worker {

// The voices of a kVoices payload: the number of entries, then each entry.
struct VoiceList {
  std::uint32_t count = 0;
  PayloadWriter entries;
  // Adds a voice: its languages as (priority, name), in the engine's order of preference.
  void add(std::string_view identifier, std::string_view name, std::int32_t gender,
           const std::vector<std::pair<int, std::string>>& languages);
  // Adds the entries of another list.
  void append(const VoiceList& other);
};

// What a kSynthesize request asks for.
struct SynthRequest {
  std::string voice;
  std::string variant;
  std::int32_t rate = 175;
  std::int32_t volume = 100;
  std::int32_t pitch = 50;
  std::int32_t range = 50;
  std::uint32_t flags = 0;
  std::string text;
};

// The kind of an event in a chunk (SynthEvent::Kind's order).
enum class ChunkEvent : std::uint32_t { kWord = 0, kPhoneme = 1, kMark = 2, kSentence = 3 };

// In a request's child: writes the synthesis's chunks to the data socket. Events are gathered
// until the samples they come before are sent. The first samples go at once, so that the
// platform has them as soon as they are made; after them, samples are gathered up to
// kGatherFrames a chunk, since every chunk costs a write, a wake-up and a read (espeak-ng hands
// over a second of audio at a time, which it makes in about a millisecond). The samples are
// gathered in memory mapped with its pages in place, so that the child takes no page fault for
// each page of it.
class ChunkWriter {
 public:
  // About two seconds at 22,050 Hz, 90 KB: more would make the platform's allocator give back
  // and take again the memory that holds pieces done ahead, at a page fault a page.
  static constexpr std::size_t kGatherFrames = 45000;

  explicit ChunkWriter(std::uint32_t id) : id_(id) {}
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter();
  // `frame` counts samples from the start of the piece; `position` is 1-based, in code points
  // of the piece, `length` in code points.
  void event(ChunkEvent kind, std::uint64_t frame, std::uint32_t position, std::uint32_t length,
             std::string_view name = {});
  // The events gathered and `frames` samples, in a chunk of their own or gathered into the
  // next one. Ends the child when nobody reads the data socket any more.
  void send(const std::int16_t* samples, std::size_t frames);
  // Sends what was gathered, if anything: before the request's end is reported.
  void flush();

 private:
  // One chunk: the events gathered, the samples gathered and then `more`.
  void write(std::string_view more);

  std::uint32_t id_;
  bool sentFirst_ = false;
  std::uint32_t events_ = 0;
  PayloadWriter eventBytes_;
  char* gathered_ = nullptr;  // kGatherFrames samples' room, mapped when first needed
  std::size_t gatheredBytes_ = 0;
  PayloadWriter chunk_;  // its memory is reused from one chunk to the next
};

class Backend {
 public:
  virtual ~Backend() = default;
  // In the worker, before anything else: sets the engine up and answers its sample rate, or why
  // it cannot work. `argv` is the worker's command line; with `listAhead` the worker is to list
  // the voices as soon as it can (see listedAhead()).
  virtual StatusOr<int> initialize(int argc, char** argv, bool listAhead) = 0;
  // In the worker, after its hello: the voice list made ahead when asked for, or nothing.
  virtual std::optional<VoiceList> listedAhead() { return std::nullopt; }
  // In the worker, after the requests that came meanwhile were answered from listedAhead().
  virtual void afterListingAhead() {}
  // In a voice server: chooses the voice for every request it serves.
  virtual Status selectVoice(const std::string& voice, const std::string& variant) = 0;
  // In a voice server, before it forks the child for a request (its payload): what the backend
  // loads here for the request, the children of the server have from then on.
  virtual void beforeRequest(std::string_view /*payload*/) {}
  // In a request's child.
  virtual Status synthesize(const SynthRequest& request, ChunkWriter& out) = 0;
  virtual void listVoices(VoiceList& out) = 0;
  // The phonemes that `text` (with kFlag* `flags`, as a synthesis's) is spoken with; `notation`
  // is kPhonemesEspeak or kPhonemesIpa.
  virtual StatusOr<std::string> phonemes(const std::string& text, std::uint32_t flags,
                                         std::uint32_t notation) = 0;
};

// The backend of this worker program.
Backend& workerBackend();

}  // namespace zqv::engine::worker
