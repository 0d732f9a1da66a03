// The SSML document that the synthesizer is given for each message. Every message becomes one,
// so that its text is only ever read as text: "[[" in it is spoken, never taken as an embedded
// command, and markup characters of plain text are escaped. Pitch and pitch range become a
// prosody element around the body; spelling and punctuation read characters out with say-as.
#pragma once

#include <string>

#include "Settings.h"

namespace sdzqv {

enum class MessageKind { kText, kChar, kKey, kSoundIcon };

struct Rendering {
  int pitch = 50;  // the engine's scale, 0 to 100, 50 its own
  int pitchRange = 50;
  Punctuation punctuation = Punctuation::kNone;
  std::string punctuationSome;  // empty: the module's own set
  std::string punctuationMost;
  bool spelling = false;
  CapitalLetters capitalLetters = CapitalLetters::kNone;
};

Rendering renderingFor(const SpeechParameters& parameters);

// The document for a message. Text that is an SSML document already (it begins with "<speak",
// after white space, an XML declaration or comments) keeps its markup and marks; other text is
// escaped into one. A character is spelled; a key name is read as its words, each single
// character of it spelled; a sound icon's name is read as words.
std::string speakDocument(MessageKind kind, const std::string& data, const Rendering& rendering);

// `text` with "&", "<", ">" and quotes written as entities.
std::string escapeText(const std::string& text);

// True when `text` is valid UTF-8.
bool isUtf8(const std::string& text);

}  // namespace sdzqv
