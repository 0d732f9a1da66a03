/*
 * Derives the parts of a voice's name from its identifier and uses them to list voices and to
 * choose one. The constructor measures the dotted prefix that the identifiers share; shortName
 * cuts it off, and family and variant split the rest at its first dot. Nothing is cached beyond
 * that prefix length, so each query walks the voices in table order and works the parts out again.
 * Language tags are brought to one spelling before they are compared with each other.
 */
#include "Voices.h"

#include <algorithm>

namespace sdzqv {

namespace {

// Only ASCII letters change, whatever the locale, so the bytes of UTF-8 names pass through
// untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A language tag in one spelling: lower case, with "-" between its parts.
std::string normalTag(const std::string& tag) {
  std::string out;
  for (char c : tag) out += c == '_' ? '-' : lower(c);
  return out;
}

// "en_US" becomes "en-us" and gives "en"; a tag without a dash is returned whole, since find then
// yields npos.
std::string primaryLanguage(const std::string& tag) {
  const std::string normal = normalTag(tag);
  return normal.substr(0, normal.find('-'));
}

}  // namespace

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

VoiceTable::VoiceTable(std::vector<Voice> voices, std::string defaultIdentifier)
    : voices_(std::move(voices)), defaultIdentifier_(std::move(defaultIdentifier)) {
  if (voices_.empty()) return;
  // The shared prefix ends at a dot, so that "org.zqv.speech.voice.en" and "...en-us" share
  // "org.zqv.speech.voice." and not "org.zqv.speech.voice.en".
  const std::string& first = voices_.front().identifier;
  // Starts as the whole first identifier and can only shrink as each voice is compared with it.
  std::size_t same = first.size();
  for (const Voice& voice : voices_) {
    std::size_t i = 0;
    while (i < same && i < voice.identifier.size() && voice.identifier[i] == first[i]) ++i;
    same = i;
  }
  // The search starts at the last shared character. For "org.zqv.speech.voice.en" and
  // "org.zqv.speech.voice.en-us", 23 characters are shared, the last dot among them is at 20, and
  // the prefix is 21 long. With nothing shared, `same - 1` would wrap around and search the whole
  // identifier.
  const std::size_t dot = same == 0 ? std::string::npos : first.rfind('.', same - 1);
  prefix_ = dot == std::string::npos ? 0 : dot + 1;
}

// An identifier that is no longer than the prefix is kept whole, so that its short name does not
// come out empty.
std::string VoiceTable::shortName(const Voice& voice) const {
  return voice.identifier.size() > prefix_ ? voice.identifier.substr(prefix_) : voice.identifier;
}

std::string VoiceTable::family(const Voice& voice) const {
  const std::string name = shortName(voice);
  return name.substr(0, name.find('.'));
}

// Only the first dot splits, so "en-us.female.x" has the variant "female.x"; a name that ends at
// that dot counts as having none.
std::string VoiceTable::variant(const Voice& voice) const {
  const std::string name = shortName(voice);
  const std::size_t dot = name.find('.');
  return dot == std::string::npos || dot + 1 == name.size() ? "none" : name.substr(dot + 1);
}

std::vector<std::string> VoiceTable::listLines(const std::string& language,
                                               const std::string& variant) const {
  const std::string wanted = normalTag(language);
  std::vector<std::string> lines;
  for (const Voice& voice : voices_) {
    // The variant is looked at only together with a language; without one every voice is listed.
    if (!wanted.empty()) {
      const std::string tag = normalTag(voice.language);
      // The added dash keeps "en" from matching a longer primary subtag such as "eng".
      if (tag != wanted && !tag.starts_with(wanted + "-")) continue;
      if (!variant.empty() && !equalsIgnoringCase(variant, this->variant(voice))) continue;
    }
    // Tabs and line breaks separate the fields and lines of the reply.
    std::string name = voice.name.empty() ? shortName(voice) : voice.name;
    for (char& c : name) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    lines.push_back("200-" + name + "\t" + (voice.language.empty() ? "none" : voice.language) +
                    "\t" + this->variant(voice));
  }
  return lines;
}

// The pointer leads into voices_, so it is valid only as long as the table keeps its voices.
const Voice* VoiceTable::byFamily(const std::string& name) const {
  for (const Voice& voice : voices_) {
    if (equalsIgnoringCase(family(voice), name)) return &voice;
  }
  return nullptr;
}

std::string VoiceTable::languageOf(const std::string& identifier) const {
  // choose may return an identifier with "+f2" or the like added, which no listed voice has; the
  // part before the plus finds the voice it was built from.
  const std::string base = identifier.substr(0, identifier.find('+'));
  for (const Voice& voice : voices_) {
    if (voice.identifier == base) return voice.language;
  }
  return {};
}

// Compares the same three names as choose does, so a non-empty name accepted here is one that
// choose will take.
bool VoiceTable::lists(const std::string& name) const {
  for (const Voice& voice : voices_) {
    if (equalsIgnoringCase(voice.name, name) || equalsIgnoringCase(voice.identifier, name) ||
        equalsIgnoringCase(shortName(voice), name)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> VoiceTable::choose(const SpeechParameters& p) const {
  if (voices_.empty()) return std::nullopt;
  // A match returns at once, whatever the language and voice type say; a name that matches nothing
  // falls through to them.
  if (!p.synthesisVoice.empty()) {
    for (const Voice& voice : voices_) {
      if (equalsIgnoringCase(voice.name, p.synthesisVoice) ||
          equalsIgnoringCase(voice.identifier, p.synthesisVoice) ||
          equalsIgnoringCase(shortName(voice), p.synthesisVoice)) {
        return voice.identifier;
      }
    }
  }

  const Voice* chosen = nullptr;
  if (!p.language.empty()) {
    const std::string tag = normalTag(p.language);
    chosen = byFamily(tag);
    // A family can bear the tag's name while its first voice has another language. A voice with
    // the exact tag is then preferred, but if there is none the family found by name stays chosen.
    if (chosen == nullptr || normalTag(chosen->language) != tag) {
      for (const Voice& voice : voices_) {
        if (normalTag(voice.language) == tag) {
          chosen = &voice;
          break;
        }
      }
    }
    if (chosen == nullptr) chosen = byFamily(primaryLanguage(tag));
    if (chosen == nullptr) {
      for (const Voice& voice : voices_) {
        if (primaryLanguage(voice.language) == primaryLanguage(tag)) {
          chosen = &voice;
          break;
        }
      }
    }
  }
  if (chosen == nullptr) {
    for (const Voice& voice : voices_) {
      if (voice.identifier == defaultIdentifier_) chosen = &voice;
    }
  }
  // From here on `chosen` is never null, even when the default identifier is not in the table.
  if (chosen == nullptr) chosen = &voices_.front();

  // The voice type: a gender, and which of the family's voices of that gender.
  const std::string& type = p.voiceType;
  const bool female = type.starts_with("female") || type == "child_female";
  const char last = type.empty() ? '1' : type.back();
  // "female2" ends in '2' and gives index 1. An empty type counts as '1', and "child_female",
  // which ends in a letter, also gives 0.
  const std::size_t index = last >= '1' && last <= '3' ? std::size_t(last - '1') : 0;
  const std::string chosenFamily = family(*chosen);
  std::vector<const Voice*> ofGender;
  for (const Voice& voice : voices_) {
    if (family(voice) != chosenFamily) continue;
    // Any gender other than female, neuter included, counts on the male side.
    if ((voice.gender == kGenderFemale) == female) ofGender.push_back(&voice);
  }
  if (index < ofGender.size()) return ofGender[index]->identifier;
  // A second or third voice of a gender that the family does not list is the family's voice
  // with one of the engine's variants of that gender, which the synthesizer takes by that name.
  if (index > 0) {
    // The engine's variant is added only to a voice without a variant of its own: "female2", in a
    // family "en-us" that lists one female voice, gives the plain "en-us" voice's identifier with
    // "+f2".
    for (const Voice& voice : voices_) {
      if (family(voice) == chosenFamily && variant(voice) == "none") {
        return voice.identifier + (female ? "+f" : "+m") + std::to_string(index + 1);
      }
    }
  }
  // Reached when the family has no voice of the gender, or no plain voice to add a variant to; the
  // language then counts for more than the gender or number.
  return ofGender.empty() ? chosen->identifier : ofGender.front()->identifier;
}

}  // namespace sdzqv
