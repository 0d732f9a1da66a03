// Speaks aloud, pauses after the third word, waits a second, and continues to the end.
#include <cstdio>
#include <string>
#include <vector>

#include "zqv/host/PluginFolder.h"
#include "zqv/host/Runtime.h"
#include "zqv/speech_client.h"

using zqv::host::Object;
using zqv::host::Runtime;
using zqv::host::Value;

// Exits with 0 only after didFinishSpeaking has arrived; a failed start, a timeout or a caught
// std::exception gives 1.
int main() {
  const std::string text = "One two three four five six seven.";
  try {
    Runtime& host = Runtime::instance();
    host.loadPlugin(zqv::host::pluginFolder() + "/ZQVSpeech.so");
    Object synthesizer = zqv::speech_client::newSynthesizer();

    // Both handlers capture these by reference, so they must outlive every run of the event loop
    // below.
    int words = 0;
    bool finished = false;
    host.on(synthesizer, "willSpeakWord", [&](const std::vector<Value>& args) {
      ++words;
      // The arguments are a UTF-16 offset and length, turned into a slice of the UTF-8 text:
      // "three" comes as 8 and 5.
      std::printf(
          "word %d: %s\n", words,
          std::string(zqv::host::utf8SliceOfUtf16(text, args[0].integer(), args[1].integer()))
              .c_str());
    });
    host.on(synthesizer, "didFinishSpeaking", [&](const std::vector<Value>&) { finished = true; });

    if (!host.call(synthesizer, "startSpeakingString", {text}).boolean()) {
      std::fprintf(stderr, "pause_continue: speaking did not start\n");
      return 1;
    }
    // Waiting on finished too ends the wait early if speech stops before three words; that case
    // then counts as failure, since nothing is left to pause.
    if (!host.runEventLoopUntil([&] { return words >= 3 || finished; }, 30.0) || finished) {
      std::fprintf(stderr, "pause_continue: the third word never came\n");
      return 1;
    }
    // Pause once the word being spoken is done; the constant comes from the class.
    const auto wordBoundary =
        static_cast<std::int32_t>(host.constant("NSSpeechSynthesizerZQV", "NSSpeechWordBoundary"));
    host.call(synthesizer, "pauseSpeakingAtBoundary", {wordBoundary});
    host.runEventLoop(0.5);  // the word under way ends
    // Taken only after the half second above, so a word event arriving while the pause takes hold
    // is not counted as spoken during it.
    const int wordsAtPause = words;
    host.runEventLoop(1.0);
    std::printf("paused after word %d; still speaking: %s; words while paused: %d\n", wordsAtPause,
                host.call(synthesizer, "isSpeaking").boolean() ? "yes" : "no",
                words - wordsAtPause);

    host.call(synthesizer, "continueSpeaking");
    // The word count carries on from before the pause, so the total below covers both stretches.
    if (!host.runEventLoopUntil([&] { return finished; }, 30.0)) {
      std::fprintf(stderr, "pause_continue: speech did not finish\n");
      return 1;
    }
    std::printf("finished after %d words\n", words);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pause_continue: %s\n", error.what());
    return 1;
  }
}
