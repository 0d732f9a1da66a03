// The espeak-ng backend of the engine worker (zqv-engine-worker).
//
// espeak-ng keeps state from one synthesis to the next (the phase of its pitch flutter, its
// wave generator) and has memory faults on some inputs, which the server's child per request
// contains. Its set-up starts one more thread, for asynchronous speech, which waits idle on its
// condition variable and which nothing in a child uses. A voice chosen after another one leaves
// traces in espeak-ng's state: the server's voice server per voice chooses it from the state
// espeak-ng has after its set-up.
//
// The worker asked to list the voices ahead lists the variants while espeak-ng sets up (see
// ListingAhead).
#include <dirent.h>
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/worker/WorkerBackend.h"
#include "internal/CacheFile.h"

// From the worker's sound output library (NoSoundOutput.cpp).
extern "C" int zqv_worker_plays_no_sound();

namespace zqv::engine::worker {
namespace {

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
ChunkWriter* gOut = nullptr;  // in a child, while it synthesises

// From 450 words per minute on, espeak-ng makes its audio at 175 and speeds it up afterwards, by
// the rate over 175, while the positions of its events count the samples of each stretch as
// they were before the speed-up: an event of the second stretch of a text at 800 words per
// minute came 0.6 s into a file of 0.5 s, and after the events of the next stretch. The
// request's speed-up, and where the stretch being given begins in the audio given and its last
// event, put each event back where its samples are.
constexpr int kSpedUpRate = 450;
double gSpeedUp = 1;
std::uint64_t gFramesGiven = 0;
std::uint64_t gLastEventFrame = 0;

// The frame of the audio given at which an event espeak-ng placed at `milliseconds` lies, in a
// stretch of `count` frames that begins at gFramesGiven.
std::uint64_t eventFrame(int milliseconds, std::size_t count) {
  const std::uint64_t placed =
      std::uint64_t(milliseconds > 0 ? milliseconds : 0) * std::uint64_t(gSampleRate) / 1000;
  std::uint64_t frame = placed;
  if (gSpeedUp > 1 && placed > gFramesGiven) {
    frame = gFramesGiven + std::uint64_t(double(placed - gFramesGiven) / gSpeedUp);
  }
  frame = std::min<std::uint64_t>(frame, gFramesGiven + count);
  frame = std::max(frame, gLastEventFrame);
  gLastEventFrame = frame;
  return frame;
}

std::optional<ChunkEvent> eventKind(const espeak_EVENT& e) {
  switch (e.type) {
    case espeakEVENT_WORD:
      return ChunkEvent::kWord;
    case espeakEVENT_PHONEME:
      return ChunkEvent::kPhoneme;
    case espeakEVENT_MARK:
      return ChunkEvent::kMark;
    case espeakEVENT_SENTENCE:
      return ChunkEvent::kSentence;
    default:
      return std::nullopt;
  }
}

// Called by espeak-ng inside espeak_Synth with a stretch of audio and the events before it: one
// chunk for both.
int synthCallback(short* wav, int count, espeak_EVENT* events) {
  for (espeak_EVENT* e = events; e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    const std::optional<ChunkEvent> kind = eventKind(*e);
    if (!kind) continue;
    std::string_view name;
    if (*kind == ChunkEvent::kPhoneme)
      name = std::string_view(e->id.string, strnlen(e->id.string, sizeof(e->id.string)));
    if (*kind == ChunkEvent::kMark && e->id.name != nullptr) name = e->id.name;
    gOut->event(*kind, eventFrame(e->audio_position, count > 0 ? std::size_t(count) : 0),
                e->text_position > 0 ? std::uint32_t(e->text_position) : 0,
                e->length > 0 ? std::uint32_t(e->length) : 0, name);
  }
  const std::size_t frames = wav != nullptr && count > 0 ? std::size_t(count) : 0;
  gOut->send(wav, frames);
  gFramesGiven += frames;
  return 0;
}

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
    out.add(voice->identifier, voice->name, voice->gender, languages);
  }
}

// Variants are listed only when asked for by their pseudo-language "variant".
void appendVariants(VoiceList& out) {
  espeak_VOICE variants{};
  variants.languages = "variant";
  appendVoices(espeak_ListVoices(&variants), out);
}

// Lists the voices before any voice server is forked, for the worker asked with
// kListVoicesAheadArgument: the list is ready for the request that follows the hello. Voice
// servers choose their voice by its file (selectByFile), with or without this list. The list
// only records the voice files and leaves nothing else in espeak-ng's state.
//
// Listing reads every voice file, twice (the variants are a second list): the variants are
// listed in a child forked before espeak-ng's set-up, which runs meanwhile; the voices after
// the set-up, in the worker itself. They are not listed on a thread during the set-up: the
// set-up writes the data folder's name again (starting from an empty string, as snprintf does),
// and a list begun while it does so reads a folder that is not there and finds no voice.
//
// The list is kept in a cache file of the user's (internal/CacheFile.h), with what it was made
// from: espeak-ng's version, its data folder, and the identity and time of change of each folder
// of voice files (a voice file added, removed or replaced by a package changes its folder's
// time). A worker that finds the file made from the same lists nothing.
class ListingAhead {
 public:
  // Starts listing the variants, unless the cache has the list. The child needs espeak-ng's
  // data folder, which is found here (the set-up finds it again, in the worker alone).
  void start() {
    espeak_ng_InitializePath(nullptr);
    made_ = madeFrom();
    if (!made_.empty()) cached_ = readCache(made_);
    if (!cached_) forkVariants();
  }
  // Lists the voices, after the set-up, and waits for the variants; the whole list, or nothing
  // when the variants could not be had (list requests are then served as they come). The child
  // is not waited for here (it is still ending when it has sent its list): see reap().
  std::optional<VoiceList> finish() {
    if (cached_) return std::move(cached_);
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
    if (!made_.empty()) writeCache(made_, list_);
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
      const std::string_view body = variants.entries.payload();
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

  static constexpr const char* kCacheFile = "espeak-ng-voices";
  static constexpr std::string_view kMagic = "zqv espeak-ng voice list 1\n";

  // What the list is made from, as one line: espeak-ng's version and data folder, and each
  // folder of voice files with its device, inode and time of change; empty when the data
  // folder cannot be read.
  static std::string madeFrom() {
    const char* dataPath = nullptr;
    const char* version = espeak_Info(&dataPath);
    if (dataPath == nullptr || version == nullptr) return {};
    std::string line = std::string("espeak-ng ") + version + " " + dataPath;
    const auto add = [&line](const std::string& folder) {
      struct stat st {};
      if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
      line += " " + folder + ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) +
              ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      return true;
    };
    for (const char* top : {"/lang", "/voices"}) {
      const std::string folder = std::string(dataPath) + top;
      if (!add(folder)) continue;
      DIR* dir = opendir(folder.c_str());
      if (dir == nullptr) return {};
      std::vector<std::string> inner;
      while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && entry->d_type == DT_DIR) inner.push_back(entry->d_name);
      }
      closedir(dir);
      std::sort(inner.begin(), inner.end());
      for (const std::string& name : inner) add(folder + "/" + name);
    }
    for (const char c : line) {
      if (c == '\n') return {};  // a folder name that would end the line
    }
    return line;
  }

  // The list in the cache file made from `made`, when the file can be trusted and its list is
  // whole and well formed.
  static std::optional<VoiceList> readCache(const std::string& made) {
    std::string body;
    if (!platform::readCacheFile(kCacheFile, body)) return std::nullopt;
    const std::string header = std::string(kMagic) + made + "\n";
    if (body.compare(0, header.size(), header) != 0) return std::nullopt;
    const std::string_view list = std::string_view(body).substr(header.size());
    PayloadReader r(list);
    const std::uint32_t count = r.u32();
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
      r.str();
      r.str();
      r.i32();
      const std::uint32_t languages = r.u32();
      for (std::uint32_t l = 0; l < languages && r.ok(); ++l) {
        r.i32();
        r.str();
      }
    }
    if (!r.ok() || r.left() != 0) return std::nullopt;
    VoiceList cached;
    cached.count = count;
    cached.entries.raw(list.data() + sizeof count, list.size() - sizeof count);
    return cached;
  }

  static void writeCache(const std::string& made, const VoiceList& list) {
    std::string body = std::string(kMagic) + made + "\n";
    const std::uint32_t count = list.count;
    body.append(reinterpret_cast<const char*>(&count), sizeof count);
    body += list.entries.payload();
    platform::writeCacheFile(kCacheFile, body);
  }

  std::string made_;
  std::optional<VoiceList> cached_;
  VoiceList list_;
  pid_t child_ = -1;
  int fromChild_ = -1;
};

// The flags of espeak_Synth for the request's kFlag* flags.
unsigned synthFlags(std::uint32_t flags) {
  unsigned espeakFlags = espeakCHARS_UTF8;
  if (!(flags & kFlagNoEndPause)) espeakFlags |= espeakENDPAUSE;
  if (flags & kFlagSsml) espeakFlags |= espeakSSML;
  if (flags & kFlagPhonemes) espeakFlags |= espeakPHONEMES;
  return espeakFlags;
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
StatusOr<std::string> synthesizedPhonemes(const std::string& text, std::uint32_t flags, int mode) {
  char* trace = nullptr;
  std::size_t traceSize = 0;
  FILE* stream = open_memstream(&trace, &traceSize);
  if (stream == nullptr) {
    return Status::fromErrno(
        errno, std::string("the worker cannot hold the phonemes: ") + std::strerror(errno));
  }
  espeak_SetSynthCallback(&discardAudio);
  espeak_SetPhonemeTrace(mode == espeakPHONEMES_IPA ? espeakPHONEMES_IPA : espeakPHONEMES_SHOW,
                         stream);
  const espeak_ERROR synthesized = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                                synthFlags(flags), nullptr, nullptr);
  espeak_SetPhonemeTrace(0, nullptr);
  std::fclose(stream);
  const std::string_view lines(trace, traceSize);
  std::string result;
  for (std::size_t at = 0; at < lines.size();) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string_view::npos) end = lines.size();
    appendClause(lines.substr(at, end - at), result);
    at = end + 1;
  }
  std::free(trace);
  if (synthesized != EE_OK) {
    return Status(StatusCode::kInternal, "espeak-ng failed to synthesise (error " +
                                             std::to_string(int(synthesized)) + ")");
  }
  return result;
}

// Chooses the voice whose file is `identifier` ("gmw/en-US", as espeak-ng lists it) by that
// file, with `variant` if not empty; false when it cannot be chosen so. espeak-ng chooses a
// voice by file name only when the name in lower case is the file's (it lower-cases the name
// first, and "gmw/en-us" is no file); for any other name it looks the voice up in its voice
// list, which it makes first by reading every voice file when it has none: 4.6 million
// instructions, against 0.3 million to choose the voice. So the file is opened here and given
// to espeak-ng by a name that is the same in lower case, its descriptor's under /proc; the
// voice and its samples are the same as chosen by name (espeak-ng reads the same file). The
// caller chooses by name when this fails (no /proc, a name too long for espeak-ng's buffer).
bool selectByFile(const std::string& identifier, const std::string& variant) {
  if (identifier.empty() || identifier.front() == '/' ||
      identifier.find("..") != std::string::npos) {
    return false;
  }
  const char* dataPath = nullptr;
  espeak_Info(&dataPath);
  if (dataPath == nullptr) return false;
  int fd = -1;
  for (const char* folder : {"/lang/", "/voices/"}) {
    const std::string path = std::string(dataPath) + folder + identifier;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) break;
  }
  if (fd < 0) return false;
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  if (!variant.empty()) name += "+" + variant;
  // espeak-ng copies the name into a buffer of 60 bytes.
  const bool chosen = name.size() < 60 && espeak_SetVoiceByFile(name.c_str()) == EE_OK;
  close(fd);
  return chosen;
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

class EspeakBackend final : public Backend {
 public:
  StatusOr<int> initialize(int, char**, bool listAhead) override {
    // espeak-ng has the sound output library that plays nothing (NoSoundOutput.cpp), so its
    // set-up opens no playback stream; with the real one in its place the worker would not
    // have started.
    if (zqv_worker_plays_no_sound() != 1) {
      return Status(StatusCode::kFailedPrecondition,
                    "the speech engine worker has espeak-ng's real sound output library");
    }
    // espeak-ng's set-up starts a thread and aborts the process when it cannot (the user is out
    // of processes): a thread is tried first, so that the worker says why it cannot work.
    if (const int threadError = threadStartError()) {
      return Status::fromErrno(
          threadError, std::string("the speech engine worker cannot start espeak-ng's thread: ") +
                           std::strerror(threadError));
    }
    if (listAhead) listing_.start();
    gSampleRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kBufferMilliseconds, nullptr, 1);
    if (gSampleRate <= 0) {
      return Status(StatusCode::kNotFound,
                    "espeak-ng could not be initialised (its data was not found)");
    }
    espeak_SetSynthCallback(&synthCallback);
    return gSampleRate;
  }

  std::optional<VoiceList> listedAhead() override { return listing_.finish(); }
  void afterListingAhead() override { listing_.reap(); }

  Status selectVoice(const std::string& voice, const std::string& variant) override {
    std::string name = voice;
    if (!variant.empty()) name += "+" + variant;
    if (selectByFile(voice, variant)) return Status();
    if (espeak_SetVoiceByName(name.c_str()) != EE_OK) {
      return Status(StatusCode::kNotFound, "espeak-ng has no voice \"" + name + "\"");
    }
    return Status();
  }

  Status synthesize(const SynthRequest& request, ChunkWriter& out) override {
    if ((request.flags & kFlagSsml) && mayChangeVoice(request.text) &&
        espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, kVoiceChangeBufferMilliseconds,
                                   nullptr) != ENS_OK) {
      return Status(StatusCode::kResourceExhausted,
                    "espeak-ng could not make its output buffer for SSML input");
    }
    espeak_SetParameter(espeakRATE, request.rate, 0);
    espeak_SetParameter(espeakVOLUME, request.volume, 0);
    espeak_SetParameter(espeakPITCH, request.pitch, 0);
    espeak_SetParameter(espeakRANGE, request.range, 0);
    gOut = &out;
    gSpeedUp = request.rate >= kSpedUpRate ? double(request.rate) / 175.0 : 1.0;
    gFramesGiven = 0;
    gLastEventFrame = 0;
    const espeak_ERROR result =
        espeak_Synth(request.text.c_str(), request.text.size() + 1, 0, POS_CHARACTER, 0,
                     synthFlags(request.flags), nullptr, nullptr);
    gOut = nullptr;
    if (result != EE_OK) {
      return Status(StatusCode::kInternal,
                    "espeak-ng failed to synthesise (error " + std::to_string(int(result)) + ")");
    }
    return Status();
  }

  void listVoices(VoiceList& out) override {
    appendVoices(espeak_ListVoices(nullptr), out);
    appendVariants(out);
  }

  // The phonemes that the input is spoken with. A text without markup or phoneme input is
  // translated as espeak-ng's speech translates it, which gives the same phonemes as its
  // synthesis at a thirtieth of the cost; anything else is synthesised for them.
  StatusOr<std::string> phonemes(const std::string& text, std::uint32_t flags,
                                 std::uint32_t notation) override {
    const int mode = notation == kPhonemesIpa ? espeakPHONEMES_IPA : 0;
    if (flags == 0) return plainPhonemes(text, mode);
    return synthesizedPhonemes(text, flags, mode);
  }

 private:
  ListingAhead listing_;
};

}  // namespace

Backend& workerBackend() {
  static EspeakBackend backend;
  return backend;
}

}  // namespace zqv::engine::worker
