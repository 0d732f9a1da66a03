// zqv-engine-worker: one espeak-ng instance in a process of its own, serving the platform over
// the descriptor it was given as standard input and output (see Protocol.h).
//
// espeak-ng keeps state from one synthesis to the next (the phase of its pitch flutter, its
// wave generator), and it has memory faults on some inputs. So the worker initialises espeak-ng
// once and then answers every request in a child process forked from itself: each piece starts
// from the same state, whichever worker synthesises it and whatever it synthesised before, and a
// fault ends the child, which the worker reports, not the worker. The worker's own code is one
// thread; espeak-ng's set-up starts one more, for asynchronous speech, which waits idle on its
// condition variable and which nothing in a child uses, so forking the worker is safe. The
// child writes its chunks of audio to the data socket itself (kDataFd), the rest (its kDone, a
// voice list, phoneme text) through a pipe to the worker, which passes whole frames on and
// sends the kDone only once the child has ended, so that the platform knows where the child's
// chunks end and that a frame cut short there is one the child did not finish. Meanwhile the
// worker watches for kCancel and for its platform going away.
//
// The worker started with kListVoicesAheadArgument lists the voices before anything is asked,
// the variants while espeak-ng sets up (see ListingAhead).
//
// The worker ends when its input ends (the platform closed it, or ended) and, on Linux, when the
// process that started it ends.
#include <dirent.h>
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/worker/Protocol.h"

// From the worker's sound output library (NoSoundOutput.cpp).
extern "C" int zqv_worker_plays_no_sound();

namespace {

using namespace zqv::engine::worker;

constexpr int kIn = 0;
constexpr int kOut = 1;
// Milliseconds of audio per chunk. Every chunk is a frame that the child writes, the worker
// passes on and the platform reads, each with a wake-up: a second of audio per chunk makes that
// cost a fifth of what 200 ms did, while espeak-ng makes a second of audio in about a
// millisecond, so the first audio still comes at once. Stopping does not wait for it.
constexpr int kBufferMilliseconds = 1000;
// The same for SSML input that can change the voice (it has a voice element or names a language):
// 0, that is espeak-ng's smallest (60 ms), as espeak-ng's own program has it. At the end of a
// clause of a voice with echo, espeak-ng plays the echo out as silence into what is left of its
// chunk, so after a voice change the pause is the longer the larger the chunk (with a second per
// chunk, 100 ms more than espeak-ng's own). Without a voice change the audio is the same with
// chunks of any size, and the larger ones cost a third of the time.
constexpr int kVoiceChangeBufferMilliseconds = 0;

bool mayChangeVoice(std::string_view ssml) {
  return ssml.find("<voice") != std::string_view::npos ||
         ssml.find("lang") != std::string_view::npos;
}

int gSampleRate = 0;
std::string gVoice;  // in a child, the voice espeak-ng has now, "identifier+variant"

// ---- In the child ----

int gChildOut = -1;
std::uint32_t gChildId = 0;
// A chunk's frame up to its samples, built in place for each chunk: its memory is reused from
// one to the next. The samples are written from espeak-ng's buffer.
PayloadWriter gChunk;

void sendFrom(int fd, Message type, PayloadWriter& payload) {
  if (!writeAll(fd, payload.framed(type))) _exit(0);  // nobody listens any more
}

void noteCore();

void done(int fd, std::uint32_t id, DoneStatus status, std::string_view message = {}) {
  noteCore();
  PayloadWriter w;
  w.u32(id).u32(std::uint32_t(status)).str(message);
  sendFrom(fd, Message::kDone, w);
}

std::uint32_t eventKind(const espeak_EVENT& e) {
  switch (e.type) {
    case espeakEVENT_WORD:
      return 0;
    case espeakEVENT_PHONEME:
      return 1;
    case espeakEVENT_MARK:
      return 2;
    case espeakEVENT_SENTENCE:
      return 3;
    default:
      return UINT32_MAX;
  }
}

// Called by espeak-ng inside espeak_Synth with a stretch of audio and the events before it: one
// chunk frame for both.
int synthCallback(short* wav, int count, espeak_EVENT* events) {
  std::uint32_t kept = 0;
  for (espeak_EVENT* e = events; e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    if (eventKind(*e) != UINT32_MAX) ++kept;
  }
  const std::uint32_t samples = wav != nullptr && count > 0 ? std::uint32_t(count) : 0;
  if (kept == 0 && samples == 0) return 0;
  PayloadWriter& w = gChunk;
  w.clear();
  w.u32(gChildId).u32(kept);
  for (espeak_EVENT* e = events; e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    const std::uint32_t kind = eventKind(*e);
    if (kind == UINT32_MAX) continue;
    std::string_view name;
    if (kind == 1)
      name = std::string_view(e->id.string, strnlen(e->id.string, sizeof(e->id.string)));
    if (kind == 2 && e->id.name != nullptr) name = e->id.name;
    const std::uint64_t position = e->audio_position > 0 ? std::uint64_t(e->audio_position) : 0;
    w.u32(kind)
        .u64(position * std::uint64_t(gSampleRate) / 1000)
        .u32(e->text_position > 0 ? std::uint32_t(e->text_position) : 0)
        .u32(e->length > 0 ? std::uint32_t(e->length) : 0)
        .str(name);
  }
  w.u32(samples);
  const std::string_view audio(reinterpret_cast<const char*>(wav),
                               std::size_t(samples) * sizeof(short));
  if (!writeAll(kDataFd, w.framed(Message::kChunk, audio.size()), audio)) {
    _exit(0);  // nobody listens any more
  }
  return 0;
}

bool selectVoice(const std::string& voice, const std::string& variant, std::string* error) {
  std::string name = voice;
  if (!variant.empty()) name += "+" + variant;
  if (name == gVoice) return true;
  if (espeak_SetVoiceByName(name.c_str()) != EE_OK) {
    gVoice.clear();
    *error = "espeak-ng has no voice \"" + name + "\"";
    return false;
  }
  gVoice = name;
  return true;
}

// The flags of espeak_Synth for the request's kFlag* flags.
unsigned synthFlags(std::uint32_t flags) {
  unsigned espeakFlags = espeakCHARS_UTF8 | espeakENDPAUSE;
  if (flags & kFlagSsml) espeakFlags |= espeakSSML;
  if (flags & kFlagPhonemes) espeakFlags |= espeakPHONEMES;
  return espeakFlags;
}

void childSynthesize(std::uint32_t id, PayloadReader& r) {
  const std::string voice = r.str();
  const std::string variant = r.str();
  const std::int32_t rate = r.i32();
  const std::int32_t volume = r.i32();
  const std::int32_t pitch = r.i32();
  const std::int32_t range = r.i32();
  const std::uint32_t flags = r.u32();
  const std::string text = r.str();
  if (!r.ok()) return done(gChildOut, id, DoneStatus::kEngineError, "malformed request");
  std::string error;
  if (!selectVoice(voice, variant, &error))
    return done(gChildOut, id, DoneStatus::kEngineError, error);
  if ((flags & kFlagSsml) && mayChangeVoice(text) &&
      espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, kVoiceChangeBufferMilliseconds,
                                 nullptr) != ENS_OK) {
    return done(gChildOut, id, DoneStatus::kEngineError,
                "espeak-ng could not make its output buffer for SSML input");
  }
  espeak_SetParameter(espeakRATE, rate, 0);
  espeak_SetParameter(espeakVOLUME, volume, 0);
  espeak_SetParameter(espeakPITCH, pitch, 0);
  espeak_SetParameter(espeakRANGE, range, 0);
  const espeak_ERROR result = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                           synthFlags(flags), nullptr, nullptr);
  if (result != EE_OK) {
    return done(gChildOut, id, DoneStatus::kEngineError,
                "espeak-ng failed to synthesise (error " + std::to_string(int(result)) + ")");
  }
  done(gChildOut, id, DoneStatus::kOk);
}

// espeak-ng's voices in a list's payload: the number of entries, then each entry.
struct VoiceList {
  std::uint32_t count = 0;
  PayloadWriter entries;
};

void appendVoices(const espeak_VOICE** list, VoiceList& out) {
  for (const espeak_VOICE** v = list; v != nullptr && *v != nullptr; ++v) {
    const espeak_VOICE* voice = *v;
    if (voice->identifier == nullptr || voice->name == nullptr) continue;
    // The languages are a list of (priority byte, zero-terminated name), ended by a zero byte.
    std::vector<std::pair<int, std::string>> languages;
    for (const char* l = voice->languages; l != nullptr && *l != 0;) {
      const char* language = l + 1;
      languages.emplace_back(static_cast<unsigned char>(*l), language);
      l = language + std::strlen(language) + 1;
    }
    out.entries.str(voice->identifier).str(voice->name).i32(voice->gender);
    out.entries.u32(std::uint32_t(languages.size()));
    for (const auto& [priority, language] : languages) out.entries.i32(priority).str(language);
    ++out.count;
  }
}

std::string_view entriesOf(const PayloadWriter& entries) { return entries.payload(); }

// Variants are listed only when asked for by their pseudo-language "variant".
void appendVariants(VoiceList& out) {
  espeak_VOICE variants{};
  variants.languages = "variant";
  appendVoices(espeak_ListVoices(&variants), out);
}

void sendVoices(int fd, std::uint32_t id, const VoiceList& list) {
  PayloadWriter w;
  w.u32(id).u32(list.count);
  const std::string_view body = entriesOf(list.entries);
  w.raw(body.data(), body.size());
  sendFrom(fd, Message::kVoices, w);
  done(fd, id, DoneStatus::kOk);
}

void childListVoices(std::uint32_t id) {
  VoiceList list;
  appendVoices(espeak_ListVoices(nullptr), list);
  appendVariants(list);
  sendVoices(gChildOut, id, list);
}

int discardAudio(short*, int, espeak_EVENT*) { return 0; }

// Appends one clause's phonemes to `result`, trimmed, a space between clauses.
void appendClause(std::string_view clause, std::string& result) {
  while (!clause.empty() && clause.front() == ' ') clause.remove_prefix(1);
  while (!clause.empty() && clause.back() == ' ') clause.remove_suffix(1);
  if (clause.empty()) return;
  if (!result.empty()) result += ' ';
  result += clause;
}

// The phonemes of a text without markup or phoneme input, clause by clause, as espeak-ng
// translates it for speech, without making its audio.
std::string plainPhonemes(const std::string& text, int mode) {
  std::string result;
  const void* cursor = text.c_str();
  // Each call answers the phonemes of one clause and moves the cursor past it.
  while (cursor != nullptr) {
    const char* clause = espeak_TextToPhonemes(&cursor, espeakCHARS_UTF8, mode);
    if (clause == nullptr) break;
    appendClause(clause, result);
  }
  return result;
}

// The phonemes of an SSML document or a text with phoneme input, which only synthesis reads
// (its tags change voice, language and what is said): espeak-ng's trace of each clause, as its
// -x or --ipa writes it, caught in memory while the audio is made and thrown away.
bool synthesizedPhonemes(const std::string& text, std::uint32_t flags, int mode,
                         std::string& result, std::string& error) {
  char* trace = nullptr;
  std::size_t traceSize = 0;
  FILE* stream = open_memstream(&trace, &traceSize);
  if (stream == nullptr) {
    error = std::string("the worker cannot hold the phonemes: ") + std::strerror(errno);
    return false;
  }
  espeak_SetSynthCallback(&discardAudio);
  espeak_SetPhonemeTrace(mode == espeakPHONEMES_IPA ? espeakPHONEMES_IPA : espeakPHONEMES_SHOW,
                         stream);
  const espeak_ERROR synthesized = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                                synthFlags(flags), nullptr, nullptr);
  espeak_SetPhonemeTrace(0, nullptr);
  std::fclose(stream);
  const std::string_view lines(trace, traceSize);
  for (std::size_t at = 0; at < lines.size();) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string_view::npos) end = lines.size();
    appendClause(lines.substr(at, end - at), result);
    at = end + 1;
  }
  std::free(trace);
  if (synthesized != EE_OK) {
    error = "espeak-ng failed to synthesise (error " + std::to_string(int(synthesized)) + ")";
    return false;
  }
  return true;
}

// The phonemes that the input is spoken with. A text without markup or phoneme input is
// translated as espeak-ng's speech translates it, which gives the same phonemes as its synthesis
// at a thirtieth of the cost; anything else is synthesised for them.
void childPhonemes(std::uint32_t id, PayloadReader& r) {
  const std::string voice = r.str();
  const std::string variant = r.str();
  const std::uint32_t flags = r.u32();
  const std::string text = r.str();
  const std::uint32_t notation = r.u32();
  std::string error;
  if (!r.ok() || notation > kPhonemesIpa) {
    return done(gChildOut, id, DoneStatus::kEngineError, "malformed request");
  }
  if (!selectVoice(voice, variant, &error))
    return done(gChildOut, id, DoneStatus::kEngineError, error);
  const int mode = notation == kPhonemesIpa ? espeakPHONEMES_IPA : 0;
  std::string result;
  if (flags == 0) {
    result = plainPhonemes(text, mode);
  } else if (!synthesizedPhonemes(text, flags, mode, result, error)) {
    return done(gChildOut, id, DoneStatus::kEngineError, error);
  }
  PayloadWriter w;
  w.u32(id).str(result);
  sendFrom(gChildOut, Message::kPhonemeText, w);
  done(gChildOut, id, DoneStatus::kOk);
}

// ---- In the worker ----

// The voice list made when the worker started (ListingAhead), answered to list requests in
// place of listing again; absent when it was not made.
std::optional<VoiceList> gVoicesAhead;

// Lists the voices before any voice server is forked, for the worker asked with
// kListVoicesAheadArgument: the list is ready for the request that follows the hello, and
// espeak-ng keeps it, so the first voice server chooses its voice from it at once. (espeak-ng
// looks a voice name up in its list unless the name is the voice file's own in lower case, which
// "gmw/en-US" is not; without the list it reads every voice file first.) The list only records
// the voice files and leaves nothing else in espeak-ng's state.
//
// Listing reads every voice file, twice (the variants are a second list): the variants are
// listed in a child forked before espeak-ng's set-up, which runs meanwhile; the voices after
// the set-up, in the worker itself. They are not listed on a thread during the set-up: the
// set-up writes the data folder's name again (starting from an empty string, as snprintf does),
// and a list begun while it does so reads a folder that is not there and finds no voice.
class ListingAhead {
 public:
  // Starts listing the variants. The child needs espeak-ng's data folder, which is found here
  // (the set-up finds it again, in the worker alone).
  void start() {
    espeak_ng_InitializePath(nullptr);
    forkVariants();
  }
  // Lists the voices, after the set-up, and waits for the variants; the whole list, or nothing
  // when the variants could not be had (list requests are then served as they come). The child
  // is not waited for here (it is still ending when it has sent its list): see reap().
  std::optional<VoiceList> finish() {
    appendVoices(espeak_ListVoices(nullptr), list_);
    if (child_ < 0) return std::nullopt;
    FrameReader reader(fromChild_);
    Message type;
    std::string payload;
    const bool got =
        reader.next(type, payload, -1) == FrameReader::Result::kFrame && type == Message::kVoices;
    close(fromChild_);
    if (!got) return std::nullopt;
    PayloadReader r(payload);
    const std::uint32_t count = r.u32();
    if (!r.ok()) return std::nullopt;
    list_.count += count;
    list_.entries.raw(payload.data() + sizeof count, payload.size() - sizeof count);
    return std::move(list_);
  }
  // Waits for the child, which has ended or is ending.
  void reap() {
    if (child_ < 0) return;
    while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
  }

 private:
  // The variants, in a child that sends them through a pipe.
  void forkVariants() {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(pipe[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      VoiceList variants;
      appendVariants(variants);
      PayloadWriter w;
      w.u32(variants.count);
      const std::string_view body = entriesOf(variants.entries);
      w.raw(body.data(), body.size());
      writeAll(pipe[1], w.framed(Message::kVoices));
      _exit(0);
    }
    close(pipe[1]);
    if (child_ < 0) {
      close(pipe[0]);
    } else {
      fromChild_ = pipe[0];
    }
  }

  VoiceList list_;
  pid_t child_ = -1;
  int fromChild_ = -1;
};

// Answers, from the worker itself, the list requests that came while it listed ahead, so that
// the platform has the list while the first voice server is forked. The first other request,
// and what follows it, stays for that server.
void answerListRequestsAhead(FrameReader& input) {
  if (!gVoicesAhead) return;
  const FrameReader::Result filled = input.fill(0);
  if (filled != FrameReader::Result::kFrame) return;  // nothing came, or the server sees the end
  Message type;
  std::string payload;
  while (input.buffered(type, payload)) {
    if (type != Message::kListVoices) {
      PayloadWriter w;
      w.raw(payload.data(), payload.size());
      input.replaceBuffer(w.frame(type) + input.unread());
      return;
    }
    sendVoices(kOut, PayloadReader(payload).u32(), *gVoicesAhead);
  }
}

void send(Message type, PayloadWriter& payload) {
  if (!writeAll(kOut, payload.framed(type))) std::exit(0);  // the platform is gone
}

void sendRaw(Message type, std::string_view payload) {
  const std::uint32_t header[2] = {std::uint32_t(payload.size()), std::uint32_t(type)};
  std::string frame(reinterpret_cast<const char*>(header), sizeof header);
  frame += payload;
  if (!writeAll(kOut, frame)) std::exit(0);
}

// The cores the worker may run on, as it was started.
cpu_set_t gCores;
bool gHasCores = false;
// The core on which the voice server's last child ran, written by that child as it ends: memory
// shared between the server and its children.
std::atomic<int>* gLastCore = nullptr;

void setUpLastCore() {
  gHasCores = sched_getaffinity(0, sizeof gCores, &gCores) == 0;
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared != MAP_FAILED) gLastCore = new (shared) std::atomic<int>(-1);
}

// In a child, as it ends: where it ran.
void noteCore() {
  if (gLastCore != nullptr) gLastCore->store(sched_getcpu(), std::memory_order_relaxed);
}

// Forks the child for a request so that it starts on the core where the last one ran, and may
// then run on any of the worker's cores. Every child reads the same data of espeak-ng: on that
// core it finds much of it in the core's cache, where the system would otherwise start it on
// whichever core is idlest, to fetch it all again (a render on one worker takes 4 to 9 % less
// CPU so).
pid_t forkOnLastCore() {
  const int core = gLastCore != nullptr ? gLastCore->load(std::memory_order_relaxed) : -1;
  bool pinned = false;
  if (gHasCores && core >= 0 && core < CPU_SETSIZE && CPU_ISSET(core, &gCores)) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    pinned = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  const pid_t child = fork();
  // In both: free to move again.
  if (pinned) sched_setaffinity(0, sizeof gCores, &gCores);
  return child;
}

// Answers one request in a child, passing its frames on whole; watches the input meanwhile.
// Requests that arrived while another was served, in order.
std::deque<std::pair<Message, std::string>> gQueued;

void serve(Message type, std::uint32_t id, const std::string& payload, FrameReader& input) {
  // The voice is chosen in the child, from the state espeak-ng has after it was set up: a voice
  // chosen before leaves traces in espeak-ng's state, which would make a piece sound different
  // after another voice.
  int relay[2];
  if (pipe2(relay, O_CLOEXEC) != 0) {
    PayloadWriter w;
    w.u32(id)
        .u32(std::uint32_t(DoneStatus::kNoResources))
        .str(std::string("the speech engine worker cannot make a pipe for a request: ") +
             std::strerror(errno));
    return send(Message::kDone, w);
  }
  const pid_t child = forkOnLastCore();
  if (child == 0) {
    close(relay[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    gChildOut = relay[1];
    gChildId = id;
    PayloadReader r(payload);
    r.u32();
    if (type == Message::kSynthesize) childSynthesize(id, r);
    if (type == Message::kListVoices) childListVoices(id);
    if (type == Message::kPhonemes) childPhonemes(id, r);
    _exit(0);
  }
  const int forkError = errno;
  close(relay[1]);
  if (child < 0) {
    close(relay[0]);
    PayloadWriter w;
    w.u32(id)
        .u32(std::uint32_t(DoneStatus::kNoResources))
        .str(std::string("the speech engine worker cannot start a process for a request: ") +
             std::strerror(forkError));
    return send(Message::kDone, w);
  }
  FrameReader fromChild(relay[0]);
  bool sawDone = false;
  bool cancelled = false;
  for (;;) {
    pollfd p[2] = {{relay[0], POLLIN, 0}, {kIn, POLLIN, 0}};
    const int ready = poll(p, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    Message t;
    std::string frame;
    if (p[0].revents != 0) {
      const FrameReader::Result result = fromChild.fill(0);
      while (fromChild.buffered(t, frame)) {
        if (t == Message::kDone) sawDone = true;
        if (!cancelled) sendRaw(t, frame);
      }
      if (result == FrameReader::Result::kEnd || result == FrameReader::Result::kFault) break;
    }
    if (p[1].revents != 0) {
      const FrameReader::Result result = input.fill(0);
      while (input.buffered(t, frame)) {
        if (t != Message::kCancel) {
          gQueued.emplace_back(t, std::move(frame));
        } else if (PayloadReader(frame).u32() == id && !cancelled) {
          cancelled = true;
          kill(child, SIGKILL);
        }
      }
      if (result == FrameReader::Result::kEnd || result == FrameReader::Result::kFault) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        std::exit(0);
      }
    }
  }
  close(relay[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (cancelled) {
    PayloadWriter w;
    w.u32(id).u32(std::uint32_t(DoneStatus::kCancelled)).str("");
    return send(Message::kDone, w);
  }
  if (!sawDone) {
    std::string why =
        WIFSIGNALED(status)
            ? "the speech engine was ended by signal " + std::to_string(WTERMSIG(status))
            : "the speech engine ended with status " + std::to_string(WEXITSTATUS(status));
    PayloadWriter w;
    w.u32(id).u32(std::uint32_t(DoneStatus::kCrashed)).str(why);
    send(Message::kDone, w);
  }
}

// The voice a request needs, "identifier+variant"; empty for one that needs none.
std::string voiceOf(Message type, const std::string& payload) {
  if (type != Message::kSynthesize && type != Message::kPhonemes) return {};
  PayloadReader r(payload);
  r.u32();
  std::string name = r.str();
  const std::string variant = r.str();
  if (!variant.empty()) name += "+" + variant;
  return name;
}

constexpr int kExitForAnotherVoice = 42;

// The voice server: a child of the worker that serves requests with one voice. espeak-ng loads
// a voice in a few milliseconds, too long to do for every piece, and a voice chosen after
// another one does not sound the same as chosen first: so each voice gets a server forked from
// the worker as espeak-ng was set up, which chooses it once and forks a child per request. A
// request for another voice ends the server; what it read and did not serve goes back to the
// worker through `handBack`, which starts the next server with it.
[[noreturn]] void voiceServer(FrameReader& input, int handBack) {
  for (;;) {
    Message type;
    std::string payload;
    if (!gQueued.empty()) {
      type = gQueued.front().first;
      payload = std::move(gQueued.front().second);
      gQueued.pop_front();
    } else if (input.next(type, payload, -1) != FrameReader::Result::kFrame) {
      _exit(0);
    }
    if (type == Message::kCancel) continue;  // for a request already answered
    const std::uint32_t id = PayloadReader(payload).u32();
    const std::string voice = voiceOf(type, payload);
    if (!voice.empty() && voice != gVoice) {
      bool handOver = !gVoice.empty();
      if (!handOver) {
        std::string error;
        PayloadReader r(payload);
        r.u32();
        const std::string identifier = r.str();
        const std::string variant = r.str();
        if (!selectVoice(identifier, variant, &error)) {
          // A failed choice may leave traces too: the next request gets a fresh server.
          PayloadWriter w;
          w.u32(id).u32(std::uint32_t(DoneStatus::kEngineError)).str(error);
          send(Message::kDone, w);
          handOver = true;
          type = Message::kCancel;  // nothing of this request goes back
        }
      }
      if (handOver) {
        std::string back;
        if (type != Message::kCancel) {
          PayloadWriter w;
          w.raw(payload.data(), payload.size());
          back += w.frame(type);
        }
        for (auto& [t, p] : gQueued) {
          PayloadWriter w;
          w.raw(p.data(), p.size());
          back += w.frame(t);
        }
        back += input.unread();
        if (!writeAll(handBack, back)) _exit(1);
        _exit(kExitForAnotherVoice);
      }
    }
    if (type == Message::kListVoices && gVoicesAhead) {
      sendVoices(kOut, id, *gVoicesAhead);
    } else if (type == Message::kSynthesize || type == Message::kListVoices ||
               type == Message::kPhonemes) {
      serve(type, id, payload, input);
    } else {
      PayloadWriter w;
      w.u32(id).u32(std::uint32_t(DoneStatus::kEngineError)).str("unknown request");
      send(Message::kDone, w);
    }
  }
}

// 0 when a thread can be started now, else the system's reason. The thread tried is gone
// when this returns: a thread is counted among the user's processes until the kernel has
// released it, a little after it was joined, so this waits (briefly) until only this thread is
// left.
int threadStartError() {
  pthread_t thread;
  const int failed = pthread_create(
      &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  if (failed != 0) return failed;
  pthread_join(thread, nullptr);
  for (int waited = 0; waited < 100; ++waited) {
    int threads = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
      while (const dirent* entry = readdir(tasks)) threads += entry->d_name[0] != '.';
      closedir(tasks);
    }
    if (threads <= 1) break;
    usleep(1000);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the process that started it, and never dies of a write to a closed pipe.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);
  if (getppid() == 1) return 0;
  const bool listAhead = argc > 1 && std::strcmp(argv[1], kListVoicesAheadArgument) == 0;

  // espeak-ng has the sound output library that plays nothing (NoSoundOutput.cpp), so its set-up
  // opens no playback stream; with the real one in its place the worker would not have started.
  if (zqv_worker_plays_no_sound() != 1) return 1;

  // The data socket is given by the platform that started the worker.
  struct stat data {};
  const bool hasData = fstat(kDataFd, &data) == 0 && S_ISSOCK(data.st_mode);
  // espeak-ng's set-up starts a thread and aborts the process when it cannot (the user is out
  // of processes): a thread is tried first, so that the worker says why it cannot work.
  const int threadError = hasData ? threadStartError() : 0;
  ListingAhead listing;
  if (listAhead && hasData && threadError == 0) listing.start();
  gSampleRate = hasData && threadError == 0
                    ? espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kBufferMilliseconds, nullptr, 1)
                    : 0;
  {
    PayloadWriter w;
    w.u32(kProtocolVersion).i32(gSampleRate > 0 ? gSampleRate : 0);
    w.str(gSampleRate > 0 ? ""
          : !hasData      ? "the speech engine worker was started without its data socket"
          : threadError != 0
              ? std::string("the speech engine worker cannot start espeak-ng's thread: ") +
                    std::strerror(threadError)
              : "espeak-ng could not be initialised (its data was not found)");
    send(Message::kHello, w);
  }
  if (gSampleRate <= 0) _exit(1);  // the variants child ends with it
  espeak_SetSynthCallback(&synthCallback);
  FrameReader input(kIn);
  if (listAhead) {
    gVoicesAhead = listing.finish();
    answerListRequestsAhead(input);
    listing.reap();
  }
  setUpLastCore();

  // The worker keeps espeak-ng as it was set up and runs one voice server at a time.
  for (;;) {
    int handBack[2];
    if (pipe2(handBack, O_CLOEXEC) != 0) return 1;
    const pid_t server = fork();
    if (server == 0) {
      close(handBack[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      voiceServer(input, handBack[1]);
    }
    close(handBack[1]);
    if (server < 0) return 1;
    std::string back;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(handBack[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      back.append(buffer, std::size_t(n));
    }
    close(handBack[0]);
    int status = 0;
    while (waitpid(server, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != kExitForAnotherVoice) return 0;
    input.replaceBuffer(std::move(back));
  }
}
