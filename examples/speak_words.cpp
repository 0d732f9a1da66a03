// Speaks a sentence aloud and prints each word as it is heard.
#include <cstdio>
#include <string>
#include <vector>

#include "zqv/host/PluginFolder.h"
#include "zqv/host/Runtime.h"
#include "zqv/speech_client.h"

using zqv::host::Object;
using zqv::host::Runtime;
using zqv::host::Value;

int main(int argc, char** argv) {
  const std::string text = argc > 1 ? argv[1] : "Crème brûlée 😀 déjà vu.";
  try {
    Runtime& host = Runtime::instance();
    // Loads the speech bundle, and the exception bundle that lies beside it.
    host.loadPlugin(zqv::host::pluginFolder() + "/ZQVSpeech.so");

    Object synthesizer = zqv::speech_client::newSynthesizer();  // the default voice
    bool finished = false;
    host.on(synthesizer, "willSpeakWord", [&](const std::vector<Value>& args) {
      // Position and Length count UTF-16 units of the text; utf8SliceOfUtf16 finds its bytes.
      const std::int32_t position = args[0].integer(), length = args[1].integer();
      const std::string word(zqv::host::utf8SliceOfUtf16(args[2].text(), position, length));
      std::printf("word at %d+%d: %s\n", position, length, word.c_str());
    });
    host.on(synthesizer, "didFinishSpeaking", [&](const std::vector<Value>& args) {
      std::printf("finished %s\n", args[0].boolean() ? "to the end" : "early");
      finished = true;
    });

    if (!host.call(synthesizer, "startSpeakingString", {text}).boolean()) {
      std::fprintf(stderr, "speak_words: speaking did not start\n");
      return 1;
    }
    // Events arrive while the event loop runs. Returning before the end would cut speech off.
    if (!host.runEventLoopUntil([&] { return finished; }, 60.0)) {
      std::fprintf(stderr, "speak_words: speech did not finish within a minute\n");
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {  // HostError, or a HostException from the plug-in
    std::fprintf(stderr, "speak_words: %s\n", error.what());
    return 1;
  }
}
