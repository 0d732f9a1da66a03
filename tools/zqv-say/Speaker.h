// zqv-say's side of the host runtime: loading the plug-in bundles and asking the synthesizer
// class about its voices. Every call goes through NSSpeechSynthesizerZQV and NSVoiceZQV.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zqv/speech_client.h"

namespace zqvsay {

using zqv::speech_client::kSynthesizerClass;

// The folder that holds the bundles: ZQV_PLUGIN_DIR, else zqv/plugins beside the host runtime
// library (../lib/zqv/plugins from an installed zqv-say). Throws zqv::host::HostError.
std::string pluginFolder();

// Loads ZQVException.so and ZQVSpeech.so from `folder`. Throws zqv::host::HostError.
void loadPlugins(const std::string& folder);

struct VoiceInfo {
  std::string identifier;
  std::string shortIdentifier;
  std::string name;
  std::int32_t age = 0;
  std::string gender;
  std::string demoText;
  std::string language;
  std::string localeIdentifier;
  std::string engine;  // "espeak-ng", "flite"
};

// The identifiers of every voice, in the synthesizer's order.
std::vector<std::string> voiceIdentifiers();
// A voice's attributes through attributesForVoice; nullopt when the class has none for it.
std::optional<VoiceInfo> voiceAttributes(const std::string& identifier);

// The part of each identifier after the dotted prefix that all of them share
// ("en-gb" for "org.zqv.speech.voice.en-gb"), in the same order.
std::vector<std::string> shortIdentifiers(const std::vector<std::string>& identifiers);

// Whether a voice speaks `language`: its BCP 47 tag is the language or begins with it and a
// hyphen, without regard to case ("en" and "en-GB" both take "en-GB-scotland").
bool speaksLanguage(const VoiceInfo& voice, const std::string& language);

// The lines of `zqv-say -v '?'` (short identifier, name, language, demo text), and the JSON
// array of `--voices=json`.
std::string voiceListText(const std::vector<VoiceInfo>& voices);
std::string voiceListJson(const std::vector<VoiceInfo>& voices);

}  // namespace zqvsay
