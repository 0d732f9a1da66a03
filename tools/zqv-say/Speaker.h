// zqv-say's side of the host runtime: loading the plug-in bundles and asking the synthesizer
// class about its voices. Every call goes through NSSpeechSynthesizerZQV and NSVoiceZQV.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zqvsay {

inline constexpr const char* kSynthesizerClass = "NSSpeechSynthesizerZQV";

// The folder that holds the bundles: ZQV_PLUGIN_DIR, else ../plugins beside the program.
std::string pluginFolder();

// Loads ZQVException.so and ZQVSpeech.so from `folder`. Throws zqv::host::HostError.
void loadPlugins(const std::string& folder);

struct VoiceInfo {
  std::string identifier;
  std::string name;
  std::int32_t age = 0;
  std::string gender;
  std::string demoText;
  std::string language;
  std::string localeIdentifier;
};

// The identifiers of every voice, in the synthesizer's order.
std::vector<std::string> voiceIdentifiers();
// A voice's attributes through attributesForVoice; nullopt when the class has none for it.
std::optional<VoiceInfo> voiceAttributes(const std::string& identifier);

// The identifier of the voice that `wanted` names, or nullopt. `wanted` is compared without
// regard to case with each voice's identifier, then with its short form (what follows the
// dotted prefix that every identifier shares, so "en-gb" finds "org.zqv.speech.voice.en-gb"),
// then with each name, and last with each language tag ("en-GB"), where the first voice of
// that language is taken. Names and languages are asked for only when no identifier matched,
// since that takes one attributesForVoice call per voice.
std::optional<std::string> findVoice(const std::string& wanted);

// The lines of `zqv-say -v '?'`, and the JSON array of `--voices=json`.
std::string voiceListText(const std::vector<VoiceInfo>& voices);
std::string voiceListJson(const std::vector<VoiceInfo>& voices);

}  // namespace zqvsay
