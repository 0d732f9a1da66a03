/*
 * Asks the synthesizer class, through the one host runtime of the process, which voices there are
 * and what each one offers, and lays the answers out as a table or as JSON. The questions need
 * loadPlugins to have run, since they call into the class by name. voiceIdentifiers gives the
 * names that voiceAttributes looks up one at a time. voiceAttributes leaves shortIdentifier empty:
 * the caller fills it from shortIdentifiers, by index, before voiceListText prints it.
 */
#include "Speaker.h"

#include <algorithm>

#include "Text.h"
#include "zqv/host/PluginFolder.h"
#include "zqv/host/Runtime.h"
#include "zqv/speech_engine.h"

namespace zqvsay {

namespace {

using zqv::host::Runtime;
using zqv::host::Value;

// An attribute of another kind than a string reads as empty, so a voice that lacks one still gets
// listed.
std::string textOrEmpty(const Value& value) {
  return value.kind() == Value::Kind::String ? value.text() : std::string();
}

// Counts terminal columns, not bytes, so accented and East Asian names still line up. A text
// already wide enough comes back uncut.
std::string padded(const std::string& text, std::size_t width) {
  const std::size_t have = displayWidth(text);
  return have >= width ? text : text + std::string(width - have, ' ');
}

}  // namespace

std::string pluginFolder() { return zqv::host::pluginFolder(); }

void loadPlugins(const std::string& folder) {
  Runtime& runtime = Runtime::instance();
  // The exception class comes first, so that the speech plug-in can raise it from the start.
  runtime.loadPlugin(folder + "/ZQVException.so");
  runtime.loadPlugin(folder + "/ZQVSpeech.so");
}

std::vector<std::string> voiceIdentifiers() {
  Runtime& runtime = Runtime::instance();
  const std::int32_t count =
      runtime.callShared(kSynthesizerClass, "availableVoicesCount").integer();
  std::vector<std::string> identifiers;
  // A negative count would become a huge size here; the signed loop below then simply does not
  // run.
  identifiers.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (std::int32_t i = 0; i < count; ++i) {
    std::string identifier =
        textOrEmpty(runtime.callShared(kSynthesizerClass, "availableVoice", {Value(i)}));
    // Empty answers are dropped, so the result can be shorter than the count.
    if (!identifier.empty()) identifiers.push_back(std::move(identifier));
  }
  return identifiers;
}

std::optional<VoiceInfo> voiceAttributes(const std::string& identifier) {
  Runtime& runtime = Runtime::instance();
  const Value answer =
      runtime.callShared(kSynthesizerClass, "attributesForVoice", {Value(identifier)});
  if (answer.kind() != Value::Kind::Object || !answer.object()) return std::nullopt;
  const auto& voice = answer.object();
  VoiceInfo info;
  info.identifier = textOrEmpty(runtime.get(voice, "Identifier"));
  // The identifier asked for stands in when the answer carries none.
  if (info.identifier.empty()) info.identifier = identifier;
  info.name = textOrEmpty(runtime.get(voice, "Name"));
  info.age = runtime.get(voice, "Age").integer();
  info.gender = textOrEmpty(runtime.get(voice, "Gender"));
  info.demoText = textOrEmpty(runtime.get(voice, "DemoText"));
  info.language = textOrEmpty(runtime.get(voice, "Language"));
  info.localeIdentifier = textOrEmpty(runtime.get(voice, "LocaleIdentifier"));
  info.engine = zqv::speech::speechVoiceEngine(info.identifier);
  return info;
}

// Finds the longest common beginning, then cuts it back to just after its last dot. For voices
// ending in "voice.en-gb" and "voice.en-us" the common part runs to "en-", the cut falls after
// "voice.", and "en-gb" and "en-us" remain. A lone identifier is cut at its own last dot. An empty
// prefix is tested apart, since prefix - 1 would wrap round and search the whole string.
std::vector<std::string> shortIdentifiers(const std::vector<std::string>& identifiers) {
  std::size_t prefix = identifiers.empty() ? 0 : identifiers.front().size();
  for (const auto& identifier : identifiers) {
    std::size_t same = 0;
    // The prefix only shrinks, so the index stays inside the first identifier too.
    while (same < prefix && same < identifier.size() &&
           identifier[same] == identifiers.front()[same]) {
      ++same;
    }
    prefix = same;
  }
  // The prefix ends at a dot: "org.zqv.speech.voice." even when every voice began with "e".
  const std::size_t dot =
      prefix == 0 ? std::string::npos : identifiers.front().rfind('.', prefix - 1);
  prefix = dot == std::string::npos ? 0 : dot + 1;
  std::vector<std::string> out;
  out.reserve(identifiers.size());
  for (const auto& identifier : identifiers) out.push_back(identifier.substr(prefix));
  return out;
}

bool speaksLanguage(const VoiceInfo& voice, const std::string& language) {
  std::string wanted = language;
  std::replace(wanted.begin(), wanted.end(), '_', '-');
  if (voice.language.size() < wanted.size()) return false;
  if (!equalsIgnoringCase(voice.language.substr(0, wanted.size()), wanted)) return false;
  // The tag must end or go on with a hyphen here: "en" takes "en-GB" but not "eng".
  return voice.language.size() == wanted.size() || voice.language[wanted.size()] == '-';
}

// Two passes: the widest entry of each column must be known before the first line is padded.
std::string voiceListText(const std::vector<VoiceInfo>& voices) {
  std::size_t idWidth = 0, nameWidth = 0, languageWidth = 0, engineWidth = 0;
  for (const auto& voice : voices) {
    idWidth = std::max(idWidth, displayWidth(voice.shortIdentifier));
    nameWidth = std::max(nameWidth, displayWidth(voice.name));
    languageWidth = std::max(languageWidth, displayWidth(voice.language));
    engineWidth = std::max(engineWidth, displayWidth(voice.engine));
  }
  std::string out;
  for (const auto& voice : voices) {
    out += padded(voice.shortIdentifier, idWidth + 2);
    out += padded(voice.name, nameWidth + 2);
    out += padded(voice.language, languageWidth + 2);
    // The engine column is left out when no voice names an engine.
    if (engineWidth > 0) out += padded(voice.engine, engineWidth + 2);
    // The "#" stops the trimming below, so a voice without a demo text ends in a bare "#".
    out += "# " + voice.demoText;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  }
  return out;
}

std::string voiceListJson(const std::vector<VoiceInfo>& voices) {
  if (voices.empty()) return "[]\n";
  std::string out = "[\n";
  for (std::size_t i = 0; i < voices.size(); ++i) {
    const auto& v = voices[i];
    out += "  {\"Identifier\":\"" + jsonEscape(v.identifier) + "\",\"Name\":\"" +
           jsonEscape(v.name) + "\",\"Age\":" + std::to_string(v.age) + ",\"Gender\":\"" +
           jsonEscape(v.gender) + "\",\"DemoText\":\"" + jsonEscape(v.demoText) +
           "\",\"Language\":\"" + jsonEscape(v.language) + "\",\"LocaleIdentifier\":\"" +
           jsonEscape(v.localeIdentifier) + "\",\"Engine\":\"" + jsonEscape(v.engine) + "\"}";
    // JSON allows no comma after the last element.
    out += i + 1 < voices.size() ? ",\n" : "\n";
  }
  out += "]\n";
  return out;
}

}  // namespace zqvsay
