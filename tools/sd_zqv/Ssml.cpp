#include "Ssml.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace sdzqv {

namespace {

constexpr const char* kSpellOpen = "<say-as interpret-as=\"characters\">";
constexpr const char* kSpellClose = "</say-as>";

// Characters read out at "some" and "most" unless speech-dispatcher names its own: "some" the
// signs that are not part of ordinary sentences, "most" everything but the sentence marks.
constexpr const char* kSomePunctuation = "#$%&*+/<=>@\\^_|~";
constexpr const char* kAllButSentenceMarks = "\"#$%&()*+-/<=>@[\\]^_`{|}~";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isAsciiPunctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// Where the markup that begins at `at` (a "<") ends, one past its ">"; npos when never.
std::size_t markupEnd(const std::string& text, std::size_t at) {
  if (text.compare(at, 4, "<!--") == 0) {
    const std::size_t end = text.find("-->", at + 4);
    return end == std::string::npos ? end : end + 3;
  }
  char quote = 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string::npos;
}

bool isElement(const std::string& text, std::size_t at, const char* name) {
  const std::size_t length = std::char_traits<char>::length(name);
  if (text.compare(at, length, name) != 0) return false;
  if (at + length >= text.size()) return true;
  const char next = text[at + length];
  return isSpace(next) || next == '>' || next == '/';
}

// Where the document element begins when `text` is an SSML document: after white space, an XML
// declaration, a document type or comments. npos when it is not one.
std::size_t documentStart(const std::string& text) {
  std::size_t at = 0;
  for (;;) {
    while (at < text.size() && isSpace(text[at])) ++at;
    if (at >= text.size() || text[at] != '<') return std::string::npos;
    if (isElement(text, at, "<speak")) return at;
    if (text.compare(at, 2, "<?") == 0) {
      const std::size_t end = text.find("?>", at + 2);
      if (end == std::string::npos) return std::string::npos;
      at = end + 2;
    } else if (text.compare(at, 2, "<!") == 0) {
      at = markupEnd(text, at);
      if (at == std::string::npos) return std::string::npos;
    } else {
      return std::string::npos;
    }
  }
}

// The length of the entity at `at` ("&...;"), or 0 when there is none.
std::size_t entityLength(const std::string& text, std::size_t at) {
  const std::size_t semicolon = text.find(';', at);
  if (semicolon == std::string::npos || semicolon - at > 12) return 0;
  for (std::size_t i = at + 1; i < semicolon; ++i) {
    const char c = text[i];
    if (!(c == '#' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return 0;
    }
  }
  return semicolon - at + 1;
}

// The ASCII character an entity stands for, or 0 when it stands for another one.
char entityCharacter(const std::string& entity) {
  static const std::pair<const char*, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& [name, c] : kNamed) {
    if (entity == name) return c;
  }
  if (entity.size() > 3 && entity[1] == '#') {
    long value = 0;
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    for (std::size_t i = hex ? 3 : 2; i + 1 < entity.size(); ++i) {
      const char d = entity[i];
      int digit = -1;
      if (d >= '0' && d <= '9') digit = d - '0';
      if (hex && d >= 'a' && d <= 'f') digit = d - 'a' + 10;
      if (hex && d >= 'A' && d <= 'F') digit = d - 'A' + 10;
      if (digit < 0) return 0;
      value = value * (hex ? 16 : 10) + digit;
      if (value > 0x7F) return 0;
    }
    return static_cast<char>(value);
  }
  return 0;
}

// How a word with a capital letter is told apart: markup or words before and after it.
struct CapitalMarking {
  bool on = false;
  std::string before;
  std::string after;
};

std::string raisedPitch(const Rendering& rendering) {
  return "<prosody pitch=\"" + std::to_string(std::min(100, rendering.pitch + 30)) + "\">";
}

CapitalMarking capitalMarking(const Rendering& rendering) {
  CapitalMarking marking;
  marking.on = rendering.capitalLetters != CapitalLetters::kNone;
  switch (rendering.capitalLetters) {
    case CapitalLetters::kNone:
      break;
    case CapitalLetters::kSpell:
      if (const std::string word = capitalWord(rendering.language); !word.empty()) {
        marking.before = word + " ";
        break;
      }
      [[fallthrough]];  // no word for this language: heard higher
    case CapitalLetters::kPitch:
      marking.before = raisedPitch(rendering);
      marking.after = "</prosody>";
      break;
    case CapitalLetters::kIcon:
      marking.before = std::string(kCapitalIcon) + " ";
      break;
  }
  return marking;
}

// The end of the word (letters and digits) that begins at `at`, and whether it holds a capital
// letter; `at` itself when no word begins there.
std::size_t wordEnd(const std::string& run, std::size_t at, bool* capital) {
  *capital = false;
  const auto length = static_cast<std::int32_t>(run.size());
  auto end = static_cast<std::int32_t>(at);
  while (end < length) {
    std::int32_t next = end;
    UChar32 c;
    U8_NEXT(run.data(), next, length, c);
    if (c < 0 || !u_isalnum(c)) break;
    if (u_isupper(c) || u_istitle(c)) *capital = true;
    end = next;
  }
  return std::size_t(end);
}

// Reads out the characters of one run of character data: all of it when spelling, else the
// punctuation that `readOut` holds; words with capitals are marked as `capitals` says.
std::string readOutRun(const std::string& run, bool spelling, const std::string& readOut,
                       const CapitalMarking& capitals) {
  if (spelling) {
    const std::size_t first = run.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return run;
    const std::size_t last = run.find_last_not_of(" \t\r\n");
    return run.substr(0, first) + kSpellOpen + run.substr(first, last + 1 - first) + kSpellClose +
           run.substr(last + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < run.size();) {
    bool capital = false;
    const std::size_t end = capitals.on ? wordEnd(run, i, &capital) : i;
    if (end > i) {
      const std::string word = run.substr(i, end - i);
      out += capital ? capitals.before + word + capitals.after : word;
      i = end;
      continue;
    }
    std::size_t length = 1;
    char c = run[i];
    if (c == '&') {
      length = entityLength(run, i);
      c = length > 0 ? entityCharacter(run.substr(i, length)) : '&';
      if (length == 0) length = 1;
    }
    if (c != 0 && isAsciiPunctuation(c) && readOut.find(c) != std::string::npos) {
      out += kSpellOpen + run.substr(i, length) + kSpellClose;
    } else {
      out.append(run, i, length);
    }
    i += length;
  }
  return out;
}

// The document with its character data read out as `rendering` asks. Text inside an element
// that already says how to read it (say-as) is left as it is.
std::string readOut(const std::string& document, const Rendering& rendering) {
  std::string punctuation;
  switch (rendering.punctuation) {
    case Punctuation::kNone:
      break;
    case Punctuation::kSome:
      punctuation =
          rendering.punctuationSome.empty() ? kSomePunctuation : rendering.punctuationSome;
      break;
    case Punctuation::kMost:
      punctuation =
          rendering.punctuationMost.empty() ? kAllButSentenceMarks : rendering.punctuationMost;
      break;
    case Punctuation::kAll:
      for (char c = '!'; c <= '~'; ++c) {
        if (isAsciiPunctuation(c)) punctuation += c;
      }
      break;
  }
  const CapitalMarking capitals = capitalMarking(rendering);
  if (!rendering.spelling && punctuation.empty() && !capitals.on) return document;

  std::string out;
  int sayAsDepth = 0;
  std::size_t at = 0;
  while (at < document.size()) {
    if (document[at] == '<') {
      std::size_t end = markupEnd(document, at);
      if (end == std::string::npos) end = document.size();
      const bool selfClosing = end >= 2 && document[end - 2] == '/';
      if (isElement(document, at, "<say-as") && !selfClosing) ++sayAsDepth;
      if (isElement(document, at, "</say-as") && sayAsDepth > 0) --sayAsDepth;
      out.append(document, at, end - at);
      at = end;
      continue;
    }
    std::size_t end = document.find('<', at);
    if (end == std::string::npos) end = document.size();
    const std::string run = document.substr(at, end - at);
    out += sayAsDepth > 0 ? run : readOutRun(run, rendering.spelling, punctuation, capitals);
    at = end;
  }
  return out;
}

// Puts the body of the document (which begins with its <speak> element) inside a prosody
// element that sets the pitch and range, unless both are the engine's own.
std::string withProsody(const std::string& document, const Rendering& rendering) {
  if (rendering.pitch == 50 && rendering.pitchRange == 50) return document;
  const std::size_t open = markupEnd(document, 0);
  if (open == std::string::npos || document[open - 2] == '/') return document;
  std::size_t close = document.rfind("</speak");
  if (close == std::string::npos || close < open) close = document.size();
  const std::string prosody = "<prosody pitch=\"" + std::to_string(rendering.pitch) +
                              "\" range=\"" + std::to_string(rendering.pitchRange) + "\">";
  return document.substr(0, open) + prosody + document.substr(open, close - open) + "</prosody>" +
         document.substr(close);
}

// The code points of `text`.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    out.push_back(text.substr(std::size_t(begin), std::size_t(i - begin)));
  }
  return out;
}

bool isUpperCase(const std::string& character) {
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(character.data(), i, static_cast<std::int32_t>(character.size()), c);
  return c >= 0 && u_isupper(c);
}

std::string wordsOf(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), '_', ' ');
  std::replace(out.begin(), out.end(), '-', ' ');
  return escapeText(out);
}

// A key name such as "shift_a" or "control_alt_F1": its parts are read as words, and a part
// of one character is spelled ("underscore" and "double-quote" name those keys).
std::string keyBody(const std::string& key) {
  std::string body;
  std::size_t at = 0;
  while (at <= key.size()) {
    std::size_t end = key.find('_', at);
    if (end == std::string::npos) end = key.size();
    const std::string part = key.substr(at, end - at);
    if (!part.empty()) {
      if (!body.empty()) body += ' ';
      body += characters(part).size() == 1 ? kSpellOpen + escapeText(part) + kSpellClose
                                           : wordsOf(part);
    }
    at = end + 1;
  }
  return body;
}

}  // namespace

Rendering renderingFor(const SpeechParameters& p) {
  Rendering r;
  r.pitch = std::min(100, enginePitch(p.pitch) + voiceTypePitchRaise(p.voiceType));
  r.pitchRange = enginePitch(p.pitchRange);
  r.punctuation = p.punctuation;
  r.punctuationSome = p.punctuationSome;
  r.punctuationMost = p.punctuationMost;
  r.spelling = p.spelling;
  r.capitalLetters = p.capitalLetters;
  r.language = p.language;
  return r;
}

std::string escapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool isUtf8(const std::string& text) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  if (text.size() > std::size_t(INT32_MAX)) return false;
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string speakDocument(MessageKind kind, const std::string& data, const Rendering& rendering) {
  std::string document;
  switch (kind) {
    case MessageKind::kText: {
      const std::size_t start = documentStart(data);
      document = start == std::string::npos ? "<speak>" + escapeText(data) + "</speak>"
                                            : data.substr(start);
      document = readOut(document, rendering);
      break;
    }
    case MessageKind::kChar: {
      std::string body = kSpellOpen + escapeText(data) + kSpellClose;
      if (isUpperCase(data)) {
        switch (rendering.capitalLetters) {
          case CapitalLetters::kNone:
            break;
          case CapitalLetters::kSpell:
            // The engine's own name of the capital letter, in the voice's language.
            body = "<say-as interpret-as=\"tts:char\">" + escapeText(data) + "</say-as>";
            break;
          case CapitalLetters::kIcon:
            body = std::string(kCapitalIcon) + " " + body;
            break;
          case CapitalLetters::kPitch:
            body = raisedPitch(rendering) + body + "</prosody>";
            break;
        }
      }
      document = "<speak>" + body + "</speak>";
      break;
    }
    case MessageKind::kKey:
      document = "<speak>" + keyBody(data) + "</speak>";
      break;
    case MessageKind::kSoundIcon:
      document = "<speak>" + wordsOf(data) + "</speak>";
      break;
  }
  return withProsody(document, rendering);
}

std::string capitalWord(const std::string& language) {
  static const std::pair<const char*, const char*> kWords[] = {
      {"en", "capital"},
      {"de", "gro\xC3\x9F"},
      {"fr", "majuscule"},
      {"es", "may\xC3\xBAscula"},
      {"it", "maiuscola"},
      {"pt", "mai\xC3\xBAscula"},
      {"nl", "hoofdletter"},
      {"pl", "wielka"},
      {"ru", "\xD0\xB7\xD0\xB0\xD0\xB3\xD0\xBB\xD0\xB0\xD0\xB2\xD0\xBD\xD0\xB0\xD1\x8F"},
  };
  std::string primary = language.substr(0, language.find_first_of("-_"));
  for (char& c : primary) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // No language: the default voice's, which is English unless the user chose another.
  if (primary.empty()) primary = "en";
  for (const auto& [tag, word] : kWords) {
    if (primary == tag) return word;
  }
  return {};
}

namespace {

// The UTF-16 units of the UTF-8 bytes [begin, end) of `text`.
std::size_t utf16Units(const std::string& text, std::size_t begin, std::size_t end) {
  std::size_t units = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The name of a mark element, its entities read.
std::string markName(const std::string& element) {
  std::size_t at = element.find("name");
  while (at != std::string::npos) {
    std::size_t i = at + 4;
    while (i < element.size() && isSpace(element[i])) ++i;
    if (i < element.size() && element[i] == '=' && isSpace(element[at - 1])) {
      ++i;
      while (i < element.size() && isSpace(element[i])) ++i;
      if (i >= element.size() || (element[i] != '"' && element[i] != '\'')) return {};
      const std::size_t close = element.find(element[i], i + 1);
      if (close == std::string::npos) return {};
      const std::string raw = element.substr(i + 1, close - i - 1);
      std::string name;
      for (std::size_t j = 0; j < raw.size();) {
        const std::size_t length = raw[j] == '&' ? entityLength(raw, j) : 0;
        const char c = length > 0 ? entityCharacter(raw.substr(j, length)) : 0;
        if (c != 0) {
          name += c;
          j += length;
        } else {
          name += raw[j++];
        }
      }
      return name;
    }
    at = element.find("name", at + 4);
  }
  return {};
}

// Characters that are not heard where they end a text: sentence marks, quotes and brackets.
bool unheardAtTheEnd(UChar32 c) {
  if (c < 0x80) return std::string_view(".,;:!?\"'()[]{}-").find(char(c)) != std::string::npos;
  return u_isUWhiteSpace(c) || u_ispunct(c);
}

}  // namespace

SpokenEnd spokenEnd(const std::string& document) {
  SpokenEnd end;
  std::size_t units = 0;  // before `at`
  int sayAsDepth = 0;
  const auto length = static_cast<std::int32_t>(document.size());
  std::size_t at = 0;
  while (at < document.size()) {
    std::size_t next = at;
    if (document[at] == '<') {
      next = markupEnd(document, at);
      if (next == std::string::npos) next = document.size();
      const bool selfClosing = next >= 2 && document[next - 2] == '/';
      if (isElement(document, at, "<say-as") && !selfClosing) ++sayAsDepth;
      if (isElement(document, at, "</say-as") && sayAsDepth > 0) --sayAsDepth;
      if (isElement(document, at, "<mark")) {
        end.marksAfter.push_back(markName(document.substr(at, next - at)));
      }
      units += utf16Units(document, at, next);
      at = next;
      continue;
    }
    UChar32 c = static_cast<unsigned char>(document[at]);
    if (c == '&' && entityLength(document, at) > 0) {
      next = at + entityLength(document, at);
      const char ascii = entityCharacter(document.substr(at, next - at));
      c = ascii != 0 ? ascii : 'x';  // another character: a letter or a sign, heard
    } else {
      auto i = static_cast<std::int32_t>(at);
      U8_NEXT(document.data(), i, length, c);
      next = std::size_t(i);
    }
    units += utf16Units(document, at, next);
    const bool heard = c >= 0 && !isSpace(char(c < 0x80 ? c : 'x')) &&
                       (sayAsDepth > 0 ? !u_isUWhiteSpace(c) : !unheardAtTheEnd(c));
    if (heard) {
      end.position = units;
      end.marksAfter.clear();
    }
    at = next;
  }
  return end;
}

}  // namespace sdzqv
