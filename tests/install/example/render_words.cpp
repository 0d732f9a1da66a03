// A host program built against an installed host runtime: renders a sentence into the file its
// argument names and prints each word as the synthesizer reaches it.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "zqv/host/PluginFolder.h"
#include "zqv/host/Runtime.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: render_words OUTPUT.wav\n");
    return 2;
  }
  using zqv::host::Runtime;
  using zqv::host::Value;
  try {
    Runtime& runtime = Runtime::instance();
    const std::string folder = zqv::host::pluginFolder();
    runtime.loadPlugin(folder + "/ZQVException.so");
    runtime.loadPlugin(folder + "/ZQVSpeech.so");

    const std::string text = "Installed programs speak.";
    const std::string url = "file://" + std::filesystem::absolute(argv[1]).string();
    zqv::host::Object synthesizer = runtime.newObject("NSSpeechSynthesizerZQV");
    bool finished = false;
    runtime.on(synthesizer, "willSpeakWord", [&](const std::vector<Value>& args) {
      // Positions count UTF-16 units; this text is ASCII, so they are byte offsets too.
      std::printf("word %d+%d\n", args.at(0).integer(), args.at(1).integer());
    });
    runtime.on(synthesizer, "didFinishSpeaking",
               [&](const std::vector<Value>&) { finished = true; });
    if (!runtime.call(synthesizer, "startSpeakingString", {Value(text), Value(url)}).boolean()) {
      std::fprintf(stderr, "render_words: could not start the render\n");
      return 1;
    }
    if (!runtime.runEventLoopUntil([&] { return finished; }, 30.0)) {
      std::fprintf(stderr, "render_words: the render did not finish\n");
      return 1;
    }
    std::printf("rendered %s\n", argv[1]);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "render_words: %s\n", error.what());
    return 1;
  }
}
