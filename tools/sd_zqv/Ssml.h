// The SSML document that the synthesizer is given for each message. Every message becomes one,
// so that its text is only ever read as text: "[[" in it is spoken, never taken as an embedded
// command, and markup characters of plain text are escaped. Pitch and pitch range become a
// prosody element around the body; spelling and punctuation read characters out with say-as.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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
  std::string language;  // the voice's language tag, for the word for capital; may be empty
};

Rendering renderingFor(const SpeechParameters& parameters);

// The document for a message. Text that is an SSML document already (it begins with "<speak",
// after white space, an XML declaration or comments) keeps its markup and marks; other text is
// escaped into one. A character is spelled; a key name is read as its words, each single
// character of it spelled; a sound icon's name is read as words.
std::string speakDocument(MessageKind kind, const std::string& data, const Rendering& rendering);

// The name of the sound icon that tells a capital letter, which the module reads out as it
// reads every sound icon.
inline constexpr const char* kCapitalIcon = "capital";

// The word for a capital letter in a language (by its primary subtag), empty when the module
// does not know it; a word with capitals is then heard higher instead.
std::string capitalWord(const std::string& language);

// Where the speech of a document ends: the position, in the UTF-16 units that the synthesizer's
// word events count, just past its last character that is spoken (0 when none is), and the
// names of the marks after it, in order.
struct SpokenEnd {
  std::size_t position = 0;
  std::vector<std::string> marksAfter;
};
SpokenEnd spokenEnd(const std::string& document);

// `text` with "&", "<", ">" and quotes written as entities.
std::string escapeText(const std::string& text);

// True when `text` is valid UTF-8.
bool isUtf8(const std::string& text);

}  // namespace sdzqv
