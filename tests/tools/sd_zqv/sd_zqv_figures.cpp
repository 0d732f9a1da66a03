// Figures of sd_zqv beside speech-dispatcher's generic module running zqv-say as a command, in
// one run, under one private speech-dispatcher on the sound server's null sink: how long after
// spd-say starts the first sound is heard, and how long after spd-say -S starts the last sound
// is heard. Prints the median of each over the runs and the ratios. Not a test: nothing is
// asserted. Run it where a sound server with the null sink zqv_null answers
// (scripts/sound-server.sh), with an optional number of runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "SpeechDispatcher.h"
#include "tests/bundles/speech/synthesizer/MonitorCapture.h"

namespace {

using Clock = speech_test::CaptureClock;
using speech_test::LoudSpan;
using speech_test::MonitorCapture;

const std::string kSpdSay = "/usr/bin/spd-say";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Waits until the capture holds sound at or after `from`; the index of its first loud sample.
std::optional<std::size_t> waitForSound(const MonitorCapture& capture, std::size_t from,
                                        std::chrono::seconds timeout) {
  const Clock::time_point giveUp = Clock::now() + timeout;
  while (Clock::now() < giveUp) {
    if (auto span = LoudSpan(capture.samples(), from)) return span->first;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

struct Figures {
  std::vector<double> firstSound;
  std::vector<double> stopped;
};

Figures measure(const sdtest::PrivateSpeechDispatcher& server, const std::string& module,
                int runs) {
  Figures figures;
  const std::string text =
      "Many voices read these words aloud one after another while the sound server records";
  for (int i = 0; i < runs; ++i) {
    MonitorCapture capture(22050);
    if (!capture.waitUntilRecording()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t quietUntil = capture.samples().size();
    const Clock::time_point asked = Clock::now();
    server.client(kSpdSay, {"-o", module, text});
    const auto onset = waitForSound(capture, quietUntil, std::chrono::seconds(10));
    if (!onset) {
      std::fprintf(stderr, "%s: nothing was heard\n", module.c_str());
      continue;
    }
    figures.firstSound.push_back(Ms(capture.timeOf(*onset) - asked));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const Clock::time_point stop = Clock::now();
    server.client(kSpdSay, {"-S"});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    capture.stop();
    const auto after = LoudSpan(capture.samples(), capture.indexAt(stop));
    figures.stopped.push_back(after ? Ms(capture.timeOf(after->second) - stop) : 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  ::setenv("ZQV_AUDIO_SINK", "pulse", 1);
  sdtest::PrivateSpeechDispatcher server;
  std::string why;
  if (!server.start(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  // The first message of each after the server started, on its own.
  for (const char* module : {"zqv", "zqvgeneric"}) {
    const Figures first = measure(server, module, 1);
    if (!first.firstSound.empty()) {
      std::printf("first message after the server started, %s: first sound after %.1f ms\n", module,
                  first.firstSound.front());
    }
  }
  Figures ours, generic;
  // Interleaved, so that the load of the machine falls on both alike.
  for (int i = 0; i < runs; ++i) {
    Figures a = measure(server, "zqv", 1);
    Figures b = measure(server, "zqvgeneric", 1);
    ours.firstSound.insert(ours.firstSound.end(), a.firstSound.begin(), a.firstSound.end());
    ours.stopped.insert(ours.stopped.end(), a.stopped.begin(), a.stopped.end());
    generic.firstSound.insert(generic.firstSound.end(), b.firstSound.begin(), b.firstSound.end());
    generic.stopped.insert(generic.stopped.end(), b.stopped.begin(), b.stopped.end());
  }
  const double a1 = median(ours.firstSound), b1 = median(generic.firstSound);
  const double a2 = median(ours.stopped), b2 = median(generic.stopped);
  std::printf("%d runs each, medians\n", runs);
  std::printf(
      "first sound after spd-say:   sd_zqv %7.1f ms   generic+zqv-say %7.1f ms   ratio %.2f\n", a1,
      b1, b1 > 0 ? a1 / b1 : 0);
  std::printf(
      "last sound after spd-say -S: sd_zqv %7.1f ms   generic+zqv-say %7.1f ms   ratio %.2f\n", a2,
      b2, b2 > 0 ? a2 / b2 : 0);
  return 0;
}
