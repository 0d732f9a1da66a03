// Renders a text into an audio file and shows how far the render has come.
#include <cstdio>
#include <string>
#include <vector>

#include "zqv/host/PluginFolder.h"
#include "zqv/host/Runtime.h"
#include "zqv/speech_client.h"

using zqv::host::FolderItem;
using zqv::host::Object;
using zqv::host::Runtime;
using zqv::host::Value;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: render_progress OUTPUT.wav [TEXT]\n");
    return 2;
  }
  const std::string file = argv[1];  // .wav, .aiff, .flac, .ogg, .opus or .caf
  const std::string text = argc > 2 ? argv[2]
                                    : "The quick brown fox jumps over the lazy dog. "
                                      "Then it runs into the woods, and nobody sees it again.";
  try {
    Runtime& host = Runtime::instance();
    host.loadPlugin(zqv::host::pluginFolder() + "/ZQVSpeech.so");
    Object synthesizer = zqv::speech_client::newSynthesizer();

    bool finished = false, complete = false;
    host.on(synthesizer, "willSpeakWord", [&](const std::vector<Value>& args) {
      // The share of the text's bytes up to the end of this word.
      const auto range = zqv::host::utf8RangeOfUtf16(text, args[0].integer(), args[1].integer());
      std::printf("%3zu%%\n", (range.offset + range.length) * 100 / text.size());
    });
    host.on(synthesizer, "didFinishSpeaking", [&](const std::vector<Value>& args) {
      finished = true;
      complete = args[0].boolean();
    });

    // A folder item names the file; it need not exist. (A file: URL string works too.)
    if (!host.call(synthesizer, "startSpeakingString", {text, FolderItem{file}}).boolean()) {
      std::fprintf(stderr, "render_progress: cannot render into %s\n", file.c_str());
      return 1;
    }
    // A render goes as fast as the engine can; its events still come through the event loop,
    // and the file appears under its name once the render has finished.
    if (!host.runEventLoopUntil([&] { return finished; }, 120.0) || !complete) {
      std::fprintf(stderr, "render_progress: the render did not finish\n");
      return 1;
    }
    std::printf("wrote %s\n", file.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "render_progress: %s\n", error.what());
    return 1;
  }
}
