// Lists the installed voices: identifier, name and language.
#include <cstdio>
#include <string>

#include "zqv/host/PluginFolder.h"
#include "zqv/host/Runtime.h"

using zqv::host::Runtime;
using zqv::host::Value;

// Exits with 0 after the list and 1 after an exception, whose message goes to stderr, apart from
// the list.
int main() {
  try {
    Runtime& host = Runtime::instance();
    host.loadPlugin(zqv::host::pluginFolder() + "/ZQVSpeech.so");

    const char* synthesizerClass = "NSSpeechSynthesizerZQV";
    const std::int32_t count = host.callShared(synthesizerClass, "availableVoicesCount").integer();
    // Asked once before the loop, since each row is compared with it to place the star.
    const std::string defaultVoice = host.callShared(synthesizerClass, "defaultVoice").text();
    for (std::int32_t i = 0; i < count; ++i) {
      const std::string identifier =
          host.callShared(synthesizerClass, "availableVoice", {i}).text();
      // An NSVoiceZQV object with the voice's attributes; Nil for an unknown voice.
      const Value attributes =
          host.callShared(synthesizerClass, "attributesForVoice", {identifier});
      // A voice without attributes gets no row, because the reads of Name and Language below need
      // an object.
      if (!attributes.object()) continue;
      const std::string name = host.get(attributes.object(), "Name").text();
      const std::string language = host.get(attributes.object(), "Language").text();
      // The widths only pad: a longer identifier or name is printed whole and shifts the columns
      // after it.
      std::printf("%c %-45s %-36s %s\n", identifier == defaultVoice ? '*' : ' ', identifier.c_str(),
                  name.c_str(), language.c_str());
    }
    std::printf("%d voices; * marks the default\n", count);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "list_voices: %s\n", error.what());
    return 1;
  }
}
