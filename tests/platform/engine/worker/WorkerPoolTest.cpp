// The engine pool and its worker processes: the same piece gives the same output whatever the
// worker did before, a worker killed halfway (or silent past the deadline) is replaced and the
// piece completed as if nothing happened, a piece that kills twice fails alone, a cancel frees
// the worker, requests beyond the pool's size wait, and workers end with the process that
// started them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/worker/Protocol.h"
#include "engine/worker/WorkerPool.h"
#include "tests/support/CacheFiles.h"
#include "tests/support/Peak.h"
#include "tests/support/Processes.h"
#include "zqv/engine_worker/start.h"
#include "zqv/testing/platform_testing.h"

namespace zqv::engine {
namespace {

const VoiceChoice kVoice{"gmw/en-US", ""};

struct Collected final : SynthOutput {
  std::vector<std::int16_t> audio;
  std::vector<SynthEvent> events;
  std::size_t stopAfterSamples = SIZE_MAX;
  bool samples(const std::int16_t* s, std::size_t n) override {
    audio.insert(audio.end(), s, s + n);
    return audio.size() < stopAfterSamples;
  }
  bool event(const SynthEvent& e) override {
    events.push_back(e);
    return true;
  }
};

Collected synth(std::string_view text, bool* ok = nullptr, std::string* error = nullptr,
                const VoiceChoice& voice = kVoice) {
  Collected out;
  const Status status = worker::poolSynthesize(voice, SynthParams{}, text, false, false, out);
  if (ok != nullptr) *ok = status.ok();
  if (error != nullptr) *error = status.message();
  return out;
}

void expectSame(const Collected& a, const Collected& b) {
  EXPECT_EQ(a.audio, b.audio);
  ASSERT_EQ(a.events.size(), b.events.size());
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    EXPECT_EQ(a.events[i].kind, b.events[i].kind) << i;
    EXPECT_EQ(a.events[i].frame, b.events[i].frame) << i;
    EXPECT_EQ(a.events[i].textPosition, b.events[i].textPosition) << i;
    EXPECT_EQ(a.events[i].name, b.events[i].name) << i;
  }
}

constexpr std::string_view kPiece =
    "The committee met on the 14th of March to discuss the new line. ";

class EngineWorkers : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::testing::setEngineWorkerFault(nullptr);
    platform::testing::setEngineWorkerChildFault(nullptr);
    platform::testing::setEngineWorkerStall(nullptr);
    platform::testing::setEngineWorkerFrameFault(nullptr);
    platform::testing::setEngineWorkerDeadline(std::chrono::milliseconds(0));
  }
};

TEST_F(EngineWorkers, APieceGivesTheSameOutputWhateverCameBefore) {
  ASSERT_FALSE(worker::workerProgramPath().empty());
  bool ok = false;
  const Collected first = synth(kPiece, &ok);
  ASSERT_TRUE(ok);
  EXPECT_GT(first.audio.size(), 22050u);
  EXPECT_FALSE(first.events.empty());
  // On every worker, whatever voice it spoke with before.
  for (std::size_t i = 0; i < 2 * worker::poolSize() && i < 16; ++i) {
    synth("Quelque chose de tout autre, avec une question ?", nullptr, nullptr,
          VoiceChoice{"roa/fr", "f2"});
    expectSame(first, synth(kPiece));
  }
  // At the same time, on several workers.
  std::vector<Collected> many(6);
  std::vector<std::thread> threads;
  for (Collected& c : many) threads.emplace_back([&c] { c = synth(kPiece); });
  for (std::thread& t : threads) t.join();
  for (const Collected& c : many) expectSame(first, c);
}

// The samples of espeak-ng's own command line for `text` with voice en-us (its WAV file's data,
// after the 44 bytes of its header), or nothing when it cannot be run.
std::vector<std::int16_t> espeakCommandLineSamples(const std::string& text) {
  char pattern[] = "/tmp/zqv-worker-espeak-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) return {};
  ::close(fd);
  const std::string command = "espeak-ng -v en-us -w '" + std::string(pattern) + "' '" + text + "'";
  std::vector<std::int16_t> samples;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(pattern, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > 44) {
      samples.resize((bytes.size() - 44) / sizeof(std::int16_t));
      std::memcpy(samples.data(), bytes.data() + 44, samples.size() * sizeof(std::int16_t));
    }
  }
  ::unlink(pattern);
  return samples;
}

// A piece of many seconds reaches the platform in chunks that the worker's child gathers from
// espeak-ng's: joined, they are espeak-ng's own samples, none lost, repeated or out of order,
// and its events are in order of their samples.
TEST_F(EngineWorkers, ALongPieceComesWholeAndInOrder) {
  std::string text;
  for (int i = 0; i < 6; ++i) text += kPiece;
  const std::vector<std::int16_t> reference = espeakCommandLineSamples(text);
  ASSERT_GT(reference.size(), 10u * 22050u);
  bool ok = false;
  const Collected ours = synth(text, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ours.audio == reference)
      << ours.audio.size() << " samples against " << reference.size();
  EXPECT_TRUE(
      std::is_sorted(ours.events.begin(), ours.events.end(),
                     [](const SynthEvent& a, const SynthEvent& b) { return a.frame < b.frame; }));
  EXPECT_GT(ours.events.size(), 60u);
}

// The names of the voices that a worker started afresh with the voice list ahead answers, in
// order, or nothing when it answers no list.
std::vector<std::string> voiceNamesOfAFreshWorker() {
  worker::StartedWorker started;
  if (worker::startWorkerProcess(worker::workerProgramPath().c_str(), true, &started) != 0) {
    return {};
  }
  std::vector<std::string> names;
  worker::FrameReader reader(started.socket);
  worker::Message type;
  std::string payload;
  if (reader.next(type, payload, 20000) == worker::FrameReader::Result::kFrame &&
      type == worker::Message::kHello) {
    worker::PayloadWriter request;
    request.u32(7);
    if (worker::writeAll(started.socket, request.frame(worker::Message::kListVoices)) &&
        reader.next(type, payload, 20000) == worker::FrameReader::Result::kFrame &&
        type == worker::Message::kVoices) {
      worker::PayloadReader r(payload);
      r.u32();
      const std::uint32_t count = r.u32();
      for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
        r.str();
        names.push_back(r.str());
        r.i32();
        const std::uint32_t languages = r.u32();
        for (std::uint32_t l = 0; l < languages && r.ok(); ++l) {
          r.i32();
          r.str();
        }
      }
      if (!r.ok()) names.clear();
    }
  }
  worker::endWorkerProcess(started);
  return names;
}

// The voice list is kept in a cache file with what it was made from, and a worker that finds
// it made from the same data lists no voice file; a file made from other data (another version
// of espeak-ng, a folder of voices changed since), or whose list is spoilt, is not used, and the
// list is made again and kept. (What makes a cache file untrusted, a link, another user's, a
// mode open to others, is the voice catalogue's test.)
TEST_F(EngineWorkers, TheVoiceListIsKeptAndUsedOnlyWhenMadeFromTheSameData) {
  char pattern[] = "/tmp/zqv-worker-cache-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  const char* saved = std::getenv("XDG_CACHE_HOME");
  const std::string savedValue = saved != nullptr ? saved : "";
  ::setenv("XDG_CACHE_HOME", base.c_str(), 1);
  const std::string file = base + "/zqv-speech/espeak-ng-voices";
  const auto read = [&file] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const auto sealed = [](const std::string& body) { return test::sealedCacheFile(body); };
  const auto write = [&file](const std::string& content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  };

  const std::vector<std::string> listed = voiceNamesOfAFreshWorker();
  ASSERT_GT(listed.size(), 100u);
  const std::string kept = read();
  ASSERT_FALSE(kept.empty());
  const std::string body = kept.substr(0, kept.size() - 21);
  const std::size_t name = body.find("English (America)");
  ASSERT_NE(name, std::string::npos);

  // Used: a name changed in the file (sealed again) is what a new worker answers.
  std::string planted = body;
  planted.replace(name, 17, "English (Planted)");
  write(sealed(planted));
  std::vector<std::string> answered = voiceNamesOfAFreshWorker();
  EXPECT_NE(std::find(answered.begin(), answered.end(), "English (Planted)"), answered.end());

  const std::size_t madeFrom = planted.find('\n') + 1;
  const std::size_t madeFromEnd = planted.find('\n', madeFrom);
  struct Case {
    const char* what;
    std::string content;
  };
  std::string otherVersion = planted;
  otherVersion.replace(madeFrom, std::string("espeak-ng ").size(), "espeak-ng 0");
  std::string otherTime = planted;
  const std::size_t lastDot = otherTime.rfind('.', madeFromEnd);
  otherTime.insert(lastDot + 1, "1");
  std::string cutShort = planted.substr(0, planted.size() - 10);
  const std::vector<Case> cases = {
      {"made by another version of espeak-ng", sealed(otherVersion)},
      {"made before a folder of voices changed", sealed(otherTime)},
      {"its list cut short, sealed", sealed(cutShort)},
      {"its checksum wrong", planted + "end 0000000000000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.content);
    EXPECT_EQ(voiceNamesOfAFreshWorker(), listed);
    EXPECT_EQ(read(), kept);  // made again
  }

  if (saved != nullptr) {
    ::setenv("XDG_CACHE_HOME", savedValue.c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
  std::filesystem::remove_all(base);
}

// A fault of the pool's test hooks (a worker killed, a child killed, a worker stopped).
using FaultHook = void (*)(platform::testing::EngineWorkerFault);

// A text longer than a socket and a pipe hold, so that a fault lands while its chunks are on
// their way.
std::string longerThanTheSocketHolds() {
  std::string text;
  for (int i = 0; i < 20; ++i) text += kPiece;
  return text;
}

// With `fault` on the first request for `text` only, the piece is made again and comes out as
// `reference`: the request is seen twice.
void expectMadeAgainTheSame(FaultHook fault, std::string_view text, const Collected& reference) {
  std::atomic<int> asked{0};
  fault([&](std::string_view input) { return input == text && asked++ == 0; });
  bool ok = false;
  std::string error;
  const Collected retried = synth(text, &ok, &error);
  fault(nullptr);
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(asked.load(), 2);
  expectSame(reference, retried);
}

// With `fault` on every request for `text`, the piece fails; its error is returned.
std::string errorOfAPieceThatFaultsEveryTime(FaultHook fault, std::string_view text) {
  fault([&](std::string_view input) { return input == text; });
  bool ok = true;
  std::string error;
  synth(text, &ok, &error);
  fault(nullptr);
  EXPECT_FALSE(ok);
  return error;
}

// A piece that its output stopped is over however its worker ends: one that does not answer
// the cancel is ended at the deadline, and the piece is neither made again nor failed (before,
// it was made again, and failed when that worker stopped answering too).
TEST_F(EngineWorkers, APieceStoppedByItsOutputIsOverWhenItsWorkerDoesNotAnswerTheCancel) {
  platform::testing::setEngineWorkerDeadline(std::chrono::milliseconds(300));
  std::atomic<int> asked{0};
  platform::testing::setEngineWorkerStall([&](std::string_view input) {
    ++asked;
    return input == kPiece;
  });
  Collected out;
  out.stopAfterSamples = 1;
  const Status status = worker::poolSynthesize(kVoice, SynthParams{}, kPiece, false, false, out);
  platform::testing::setEngineWorkerStall(nullptr);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(asked.load(), 1);
  bool ok = false;
  synth("And now something that works.", &ok);
  EXPECT_TRUE(ok);
}

TEST_F(EngineWorkers, AWorkerKilledHalfwayIsReplacedAndThePieceCompletedTheSame) {
  expectMadeAgainTheSame(platform::testing::setEngineWorkerFault, kPiece, synth(kPiece));
}

std::vector<pid_t> sorted(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The child that serves a piece writes its chunks to this process itself. One that dies halfway
// through a chunk leaves that chunk cut short: it is dropped, the worker lives on and reports
// the crash, and the piece is made again in a fresh child, the same as before; a piece whose
// child dies twice fails alone.
TEST_F(EngineWorkers, AChildThatDiesHalfwayThroughAChunkIsReplacedInTheSameWorker) {
  // The child is still writing when it is killed.
  const std::string text = longerThanTheSocketHolds();
  const Collected reference = synth(text);
  const std::vector<pid_t> workers = sorted(zqv::test::childrenOf(::getpid()));
  expectMadeAgainTheSame(platform::testing::setEngineWorkerChildFault, text, reference);
  EXPECT_EQ(sorted(zqv::test::childrenOf(::getpid())), workers);

  const std::string error =
      errorOfAPieceThatFaultsEveryTime(platform::testing::setEngineWorkerChildFault, text);
  EXPECT_NE(error.find("twice"), std::string::npos) << error;
  EXPECT_NE(error.find("signal 9"), std::string::npos) << error;
  bool ok = false;
  std::string later;
  expectSame(reference, synth(text, &ok, &later));
  EXPECT_TRUE(ok) << later;
}

std::string describe(const std::vector<EngineVoice>& voices) {
  std::string out;
  for (const EngineVoice& v : voices) {
    out += v.identifier + "|" + v.name + "|" + std::to_string(v.gender);
    for (std::size_t i = 0; i < v.languages.size(); ++i) {
      out += "|" + v.languages[i] + ":" +
             std::to_string(i < v.priorities.size() ? v.priorities[i] : -1);
    }
    out += "\n";
  }
  return out;
}

// The process's first worker lists the voices as it starts and chooses voices from that list;
// a worker started later lists them when asked. Both give the same list and the same audio.
TEST_F(EngineWorkers, TheVoicesListedAheadAreTheVoicesListedWhenAsked) {
  const StatusOr<std::vector<EngineVoice>> ahead = worker::poolListVoices();
  ASSERT_TRUE(ahead.ok()) << ahead.status().message();
  const Collected first = synth(kPiece);
  // The first worker dies on its next piece; the piece is made again on a fresh worker.
  std::atomic<int> asked{0};
  platform::testing::setEngineWorkerFault(
      [&](std::string_view input) { return input == kPiece && asked++ == 0; });
  bool ok = false;
  const Collected fresh = synth(kPiece, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(asked.load(), 2);
  platform::testing::setEngineWorkerFault(nullptr);
  expectSame(first, fresh);
  const StatusOr<std::vector<EngineVoice>> later = worker::poolListVoices();
  ASSERT_TRUE(later.ok()) << later.status().message();
  EXPECT_GT(ahead->size(), 50u);
  EXPECT_TRUE(std::any_of(ahead->begin(), ahead->end(),
                          [](const EngineVoice& v) { return v.identifier.rfind("!v/", 0) == 0; }));
  EXPECT_EQ(describe(*ahead), describe(*later));
}

TEST_F(EngineWorkers, APieceThatKillsTwiceFailsAloneAndTheNextOneWorks) {
  platform::testing::setEngineWorkerFault([](std::string_view input) { return input == kPiece; });
  bool ok = true;
  std::string error;
  synth(kPiece, &ok, &error);
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("twice"), std::string::npos) << error;
  platform::testing::setEngineWorkerFault(nullptr);
  synth("And now something that works.", &ok);
  EXPECT_TRUE(ok);
}

// A worker that sends a malformed frame halfway is ended and the piece completed the same on
// another; a piece on which that happens twice fails alone with the reason, and the next works.
TEST_F(EngineWorkers, AWorkerThatBreaksTheProtocolIsReplaced) {
  using platform::testing::EngineWorkerFrame;
  const Collected reference = synth(kPiece);
  for (const EngineWorkerFrame kind :
       {EngineWorkerFrame::kOversized, EngineWorkerFrame::kUnknownType,
        EngineWorkerFrame::kTruncatedChunk, EngineWorkerFrame::kTruncatedDone}) {
    SCOPED_TRACE(int(kind));
    std::atomic<int> asked{0};
    platform::testing::setEngineWorkerFrameFault([&](std::string_view input) {
      return input == kPiece && asked++ == 0 ? kind : EngineWorkerFrame::kNone;
    });
    bool ok = false;
    std::string error;
    const Collected retried = synth(kPiece, &ok, &error);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(asked.load(), 2);
    expectSame(reference, retried);

    platform::testing::setEngineWorkerFrameFault(
        [&](std::string_view input) { return input == kPiece ? kind : EngineWorkerFrame::kNone; });
    synth(kPiece, &ok, &error);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("twice"), std::string::npos) << error;
    EXPECT_NE(error.find("broke the protocol"), std::string::npos) << error;
    platform::testing::setEngineWorkerFrameFault(nullptr);
    synth("And now something that works.", &ok, &error);
    EXPECT_TRUE(ok) << error;
  }
}

// A worker that stops answering halfway is ended once it has given no sign of life for the
// deadline, and the piece is completed on a fresh one as if nothing happened; one that stops on
// every attempt fails the piece alone.
TEST_F(EngineWorkers, AWorkerThatStopsAnsweringIsReplacedAfterTheDeadline) {
  // The stop is felt while the chunks are on their way.
  const std::string text = longerThanTheSocketHolds();
  const Collected reference = synth(text);
  // Long enough for the fresh worker of the retry to start and answer on a loaded machine (the
  // whole suite runs in parallel): at 300 ms it once missed it as well.
  platform::testing::setEngineWorkerDeadline(std::chrono::milliseconds(1000));
  expectMadeAgainTheSame(platform::testing::setEngineWorkerStall, text, reference);

  const std::string error =
      errorOfAPieceThatFaultsEveryTime(platform::testing::setEngineWorkerStall, text);
  EXPECT_NE(error.find("did not answer in time"), std::string::npos) << error;
  bool ok = false;
  synth("And now something that works.", &ok);
  EXPECT_TRUE(ok);
}

// espeak-ng 1.51 reads freed memory on this input. Whatever it does with it, the worker takes it:
// the piece is synthesised or fails, and the pool goes on.
TEST_F(EngineWorkers, InputThatFaultsTheEngineDoesNotReachThisProcess) {
  bool ok = false;
  std::string error;
  synth("'[\xe0\xa7\xb4", &ok, &error);
  if (!ok) {
    EXPECT_FALSE(error.empty());
  }
  synth(kPiece, &ok);
  EXPECT_TRUE(ok);
}

TEST_F(EngineWorkers, ACancelledPieceFreesItsWorkerAtOnce) {
  std::string longText;
  for (int i = 0; i < 30; ++i) longText += kPiece;
  Collected out;
  out.stopAfterSamples = 4000;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(worker::poolSynthesize(kVoice, SynthParams{}, longText, false, false, out).ok());
  // The worker sends about a second of audio a chunk: what came is the first chunk of a text
  // of some ninety seconds.
  EXPECT_LT(out.audio.size(), 2 * 22050u);
  // The rest of the piece is not synthesised for nothing: the worker answers the next piece.
  bool ok = false;
  const Collected after = synth(kPiece, &ok);
  EXPECT_TRUE(ok);
  expectSame(synth(kPiece), after);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(EngineWorkers, BadRequestsAreRefusedWithAReason) {
  Collected out;
  const Status refused = worker::poolSynthesize(VoiceChoice{"no/such-voice", ""}, SynthParams{},
                                                "Hello.", false, false, out);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("no voice"), std::string::npos) << refused.message();
  const StatusOr<std::vector<EngineVoice>> voices = worker::poolListVoices();
  ASSERT_TRUE(voices.ok()) << voices.status().message();
  EXPECT_GT(voices->size(), 50u);
  EXPECT_EQ(worker::poolPhonemes(kVoice, "hello world", false, false), "h@l'oU w'3:ld");
  EXPECT_EQ(worker::poolPhonemes(kVoice, "hello world", false, false, PhonemeNotation::kIpa),
            "həlˈoʊ wˈɜːld");
  // The input is read as for speech: SSML in SSML mode, [[ ]] as phoneme input.
  EXPECT_EQ(
      worker::poolPhonemes(kVoice, "<speak>hello <break time=\"1s\"/>world</speak>", true, false),
      "h@l'oU w'3:ld");
  EXPECT_EQ(worker::poolPhonemes(kVoice, "[[h@l'oU]] world", false, true), "h@l'oU w'3:ld");
}

using zqv::test::childrenOf;
const auto alive = zqv::test::running;
const std::string kSpeechChild = ZQV_BUILD_DIR "/bin/zqv_speech_child";

// The pool lists the voices and makes a piece, with whatever worker it has.
void expectVoicesListedAndAPieceMade() {
  const StatusOr<std::vector<EngineVoice>> voices = worker::poolListVoices();
  ASSERT_TRUE(voices.ok()) << voices.status().message();
  EXPECT_GT(voices->size(), 50u);
  bool ok = false;
  EXPECT_FALSE(synth(kPiece, &ok).audio.empty());
  EXPECT_TRUE(ok);
}

// The first worker started ahead is the one that the first requests get: no second one is
// started meanwhile, and it serves them as any other.
TEST_F(EngineWorkers, TheFirstWorkerStartedAheadServesTheFirstRequests) {
  worker::poolStartFirstWorker();
  worker::poolStartFirstWorker();
  const StatusOr<int> rate = worker::poolHello();
  ASSERT_TRUE(rate.ok()) << rate.status().message();
  EXPECT_EQ(*rate, 22050);
  expectVoicesListedAndAPieceMade();
  EXPECT_EQ(childrenOf(::getpid()).size(), 1u);
}

// A worker has espeak-ng's sound output library of its own, which plays nothing: no sound
// server client, nor anything else the real one brings, is loaded into it.
TEST_F(EngineWorkers, AWorkerLoadsNoSoundOutput) {
  ASSERT_TRUE(worker::poolHello().ok());
  const std::vector<pid_t> workers = childrenOf(::getpid());
  ASSERT_FALSE(workers.empty());
  for (pid_t w : workers) {
    std::ifstream maps("/proc/" + std::to_string(w) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
    EXPECT_NE(mapped.find("/libexec/zqv/libpcaudio.so.0"), std::string::npos) << w;
    EXPECT_EQ(mapped.find("libpulse"), std::string::npos) << w;
    EXPECT_EQ(mapped.find("libasound"), std::string::npos) << w;
  }
}

// A worker that the process started itself (as zqv-say's launcher does) is the first worker:
// the pool starts none of its own and serves every request with that one.
TEST_F(EngineWorkers, AWorkerTheProcessStartedIsTakenAsTheFirstWorker) {
  const std::string program = worker::workerProgramPath();
  worker::StartedWorker started;
  ASSERT_EQ(worker::startWorkerProcess(program.c_str(), true, &started), 0);
  worker::poolStartFirstWorker(started);
  expectVoicesListedAndAPieceMade();
  EXPECT_EQ(childrenOf(::getpid()), std::vector<pid_t>{started.pid});
}

// A worker the process started that runs another program than the pool's own (here a copy of
// it), or that comes when the pool has a worker already, is ended at once; the pool serves with
// its own worker.
TEST_F(EngineWorkers, AWorkerTheProcessStartedIsEndedUnlessItIsThePoolsFirst) {
  const std::string program = worker::workerProgramPath();
  char folder[] = "/tmp/zqv-worker-copy-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string copy = std::string(folder) + "/zqv-engine-worker";
  {
    std::ifstream in(program, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  worker::StartedWorker other;
  ASSERT_EQ(worker::startWorkerProcess(copy.c_str(), true, &other), 0);
  worker::poolStartFirstWorker(other);
  EXPECT_FALSE(alive(other.pid));
  ::unlink(copy.c_str());
  ::rmdir(folder);

  bool ok = false;
  EXPECT_FALSE(synth(kPiece, &ok).audio.empty());
  EXPECT_TRUE(ok);
  const std::vector<pid_t> workers = childrenOf(::getpid());
  ASSERT_EQ(workers.size(), 1u);

  worker::StartedWorker late;
  ASSERT_EQ(worker::startWorkerProcess(program.c_str(), true, &late), 0);
  worker::poolStartFirstWorker(late);
  EXPECT_FALSE(alive(late.pid));
  EXPECT_EQ(childrenOf(::getpid()), workers);
}

// A process that speaks is killed: its workers end too.
TEST_F(EngineWorkers, WorkersEndWithTheProcessThatStartedThem) {
  const pid_t child = zqv::test::startChildWhenReady(kSpeechChild, {});
  ASSERT_GT(child, 0) << "the child did not start speaking";
  const std::vector<pid_t> workers = childrenOf(child);
  ASSERT_FALSE(workers.empty());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t w : workers) {
    while (alive(w) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(alive(w)) << "worker " << w << " outlived its process";
  }
}

// A process that returns from main while an SSML document it speaks aloud is paused far ahead
// of playback ends at once: the engine thread's wait inside the document sees the end.
TEST_F(EngineWorkers, AProcessThatExitsWhilePausedEndsPromptly) {
  const pid_t child = zqv::test::startChildWhenReady(kSpeechChild, {"--exit-paused"});
  ASSERT_GT(child, 0) << "the child did not start speaking";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(done, child) << "the process hung on its way out";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A worker is started for a thread that then ends: the worker lives on for the next request. A
// worker that ended with the thread that started it would leave the pool with a dead socket.
TEST_F(EngineWorkers, AWorkerOutlivesTheThreadThatAskedForIt) {
  std::thread([] {
    const StatusOr<int> rate = worker::poolHello();
    EXPECT_TRUE(rate.ok()) << rate.status().message();
  }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<pid_t> workers = childrenOf(::getpid());
  ASSERT_FALSE(workers.empty());
  for (pid_t w : workers) EXPECT_TRUE(alive(w)) << "worker " << w << " ended with its thread";
  bool ok = false;
  std::string error;
  EXPECT_FALSE(synth(kPiece, &ok, &error).audio.empty());
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(childrenOf(::getpid()), workers) << "a worker had to be replaced";
}

// More requests at once than the pool has workers: each waits for a free one, and the pool
// never holds more workers than its size (ZQV_ENGINE_WORKERS; the suite runs these cases with
// one worker as well).
TEST_F(EngineWorkers, RequestsBeyondThePoolsSizeWaitForAFreeWorker) {
  const Collected reference = synth(kPiece);
  const std::size_t requests = worker::poolSize() + 3;
  std::vector<Collected> many(requests);
  std::vector<int> ok(requests, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < requests; ++i) {
    threads.emplace_back([&, i] {
      bool done = false;
      many[i] = synth(kPiece, &done);
      ok[i] = done;
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < requests; ++i) {
    EXPECT_TRUE(ok[i]) << i;
    expectSame(reference, many[i]);
  }
  EXPECT_LE(childrenOf(::getpid()).size(), worker::poolSize());
}

// The pool's workers that are running.
std::size_t runningWorkers(std::string_view program = worker::kEspeakWorker) {
  std::size_t count = 0;
  for (pid_t pid : worker::poolWorkers(program)) count += zqv::test::running(pid);
  return count;
}

// A piece long enough that pieces asked for at once all wait for a worker.
const std::string kLongPiece = longerThanTheSocketHolds();

// `requests` pieces (kLongPiece) asked for at once, each on a thread of its own, all the same as
// `reference`; the most workers the pool held meanwhile.
std::size_t mostWorkersWhile(std::size_t requests, const Collected& reference,
                             std::string_view text = kLongPiece) {
  zqv::test::Peak workers([] { return worker::poolWorkers().size(); });
  std::vector<Collected> many(requests);
  std::vector<std::thread> threads;
  for (Collected& c : many) threads.emplace_back([&c, text] { c = synth(text); });
  for (std::thread& t : threads) t.join();
  const std::size_t most = workers.stop();
  for (const Collected& c : many) expectSame(reference, c);
  return most;
}

// Waits up to 10 s until the pool holds `workers` workers.
bool poolShrinksTo(std::size_t workers) {
  for (int i = 0; i < 1000 && worker::poolWorkers().size() != workers; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return worker::poolWorkers().size() == workers;
}

// One piece starts one worker; pieces waiting at once start more, up to the pool's limit, forked
// from the first (which stays this process's only child); once idle for the idle time
// (ZQV_ENGINE_IDLE_SECONDS) the forked ones end, and the pool grows again as before.
TEST_F(EngineWorkers, ThePoolGrowsWhilePiecesWaitAndShrinksOnceIdle) {
  ASSERT_EQ(::setenv("ZQV_ENGINE_IDLE_SECONDS", "0.3", 1), 0);
  const Collected reference = synth(kLongPiece);
  EXPECT_EQ(worker::poolWorkers().size(), 1u);
  const std::vector<pid_t> spawned = childrenOf(::getpid());
  ASSERT_EQ(spawned.size(), 1u);
  const std::size_t wanted = std::min<std::size_t>(worker::poolLimit(), 6);
  for (int round = 0; round < 2; ++round) {
    const std::size_t most = mostWorkersWhile(wanted + 2, reference);
    EXPECT_LE(most, worker::poolLimit());
    if (wanted > 1) {
      EXPECT_GT(most, 1u) << "the pool did not grow";
    }
    const std::vector<pid_t> grown = worker::poolWorkers();
    EXPECT_EQ(runningWorkers(), grown.size());
    EXPECT_EQ(childrenOf(::getpid()), spawned) << "a worker was spawned, not forked";
    EXPECT_TRUE(poolShrinksTo(1)) << worker::poolWorkers().size() << " workers stay";
    EXPECT_EQ(worker::poolWorkers(), spawned);
    for (pid_t pid : grown) {
      if (pid != spawned[0]) {
        EXPECT_FALSE(alive(pid)) << "worker " << pid << " did not end";
      }
    }
  }
}

// The worker that the others are forked from dies: those forked from it serve on, and the pool
// spawns another to fork from when it grows again.
TEST_F(EngineWorkers, WhenTheWorkerForkedFromDiesTheOthersServeOnAndAnotherIsSpawned) {
  if (worker::poolLimit() < 3) GTEST_SKIP() << "a pool of " << worker::poolLimit();
  const Collected reference = synth(kLongPiece);
  const pid_t first = worker::poolWorkers().at(0);
  ASSERT_GT(mostWorkersWhile(3, reference), 1u);
  const std::vector<pid_t> grown = worker::poolWorkers();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  for (int i = 0; i < 500 && alive(first); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (pid_t pid : grown) {
    if (pid != first) {
      EXPECT_TRUE(alive(pid)) << "forked worker " << pid << " ended with it";
    }
  }
  mostWorkersWhile(grown.size() + 2, reference);
  EXPECT_TRUE(alive(childrenOf(::getpid()).at(0)));
  EXPECT_NE(childrenOf(::getpid()).at(0), first);
}

// The pools of both engines keep to one budget: together they hold no more workers than the
// pool's size, and one more where one pool's first worker came once the other held them all.
TEST_F(EngineWorkers, BothEnginesPoolsKeepToOneBudget) {
  if (worker::workerProgramPath(worker::kFliteWorker).empty()) GTEST_SKIP() << "no flite worker";
  worker::setPoolArgument(worker::kFliteWorker, "--rate=22050");
  const VoiceChoice flite{"flite/kal16", ""};
  zqv::test::Peak workers([] {
    return worker::poolWorkers().size() + worker::poolWorkers(worker::kFliteWorker).size();
  });
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (std::size_t i = 0; i < worker::poolSize() + 2; ++i) {
    threads.emplace_back([&] { failed += !synth(kPiece).audio.size(); });
    threads.emplace_back([&] {
      Collected out;
      failed += !worker::poolSynthesize(flite, SynthParams{}, kPiece, false, false, out,
                                        worker::kFliteWorker)
                     .ok();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(workers.stop(), worker::poolLimit() + 1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A render's pieces go to as many workers as the pool has; the file is the same whether one
// worker or eight made it, or as many as the cores a process on two of them may use.
TEST_F(EngineWorkers, OneWorkerAndManyRenderTheSameFile) {
  if (::access(ZQV_BUILD_DIR "/bin/zqv-say", X_OK) != 0) GTEST_SKIP() << "zqv-say is not built";
  char folder[] = "/tmp/zqv-workers-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string dir = folder;
  {
    std::ofstream text(dir + "/text.txt");
    for (int i = 0; i < 12; ++i) {
      text << "The committee met on the 14th of March to discuss the new railway line, which\n"
              "will connect three towns. Several members asked whether the route was really\n"
              "the best choice! The engineers replied that every other route would be longer.\n";
    }
  }
  std::vector<std::string> files;
  for (const char* setting : {"ZQV_ENGINE_WORKERS=1", "ZQV_ENGINE_WORKERS=8", "taskset -c 0,1"}) {
    const std::string out = dir + "/w" + std::to_string(files.size()) + ".wav";
    const std::string command = std::string(setting) +
                                " " ZQV_BUILD_DIR "/bin/zqv-say -v en-us -o " + out + " -f " + dir +
                                "/text.txt 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    files.push_back(readFile(out));
  }
  EXPECT_GT(files[0].size(), 44u + 2 * 22050 * 30);
  EXPECT_TRUE(files[0] == files[1]) << "the renders differ";
  EXPECT_TRUE(files[0] == files[2]) << "the render on two cores differs";
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace zqv::engine
