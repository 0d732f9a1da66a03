// The flite backend of the engine worker (zqv-flite-worker).
//
// flite keeps global state and calls rand(), so a sentence synthesised twice in one process does
// not give the same samples twice; `cst_error` ends the process. The server's fresh child per
// request, with the random state set at its start, makes every synthesis the same and keeps its
// faults inside the child; the worker asks flite's own error path to jump back (cst_errjmp), so
// that a text flite refuses is an engine error, not a crash to retry.
//
// flite is never given SSML, nor any text that it handles badly. The piece the platform sends
// (its prepared text, or an SSML document that the platform's text preparation wrote or that the
// host gave) is read here into runs of text, each with its prosody, and the breaks and marks
// between them. A run's text is conditioned before flite sees it: letters of other scripts are
// transliterated to ASCII (ICU's transforms), symbols and emoji are read by their Unicode names,
// other characters are left out, tokens longer than kMaxToken and digit runs longer than
// kMaxDigits are cut into pieces, and runs are cut at white space into utterances of at most
// kMaxUtteranceBytes, whose audio is sent as each is made: whatever the text, flite is never
// asked for much at once, and the first audio comes early. Every byte given to flite keeps the
// code point of the piece that it stands for, so that the word events name the host's text: a
// word is reported at its token's end (flite's `file_pos`, a byte offset just past the token and
// its punctuation), its audio starting where the first segment of its first word starts; a
// token whose words have no segments is not reported.
//
// flite's voices speak at 16 kHz; the worker delivers at the rate it was started with
// ("--rate=N", the primary engine's rate), resampled with libsoxr.
#include <flite/flite.h>
#include <soxr.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/worker/FliteVoices.h"
#include "engine/worker/WorkerBackend.h"

extern "C" {
cst_voice* register_cmu_us_kal16(const char* voxdir);
cst_voice* register_cmu_us_awb(const char* voxdir);
cst_voice* register_cmu_us_rms(const char* voxdir);
cst_voice* register_cmu_us_slt(const char* voxdir);
}

namespace zqv::engine::worker {
namespace {

constexpr std::size_t kMaxToken = 40;
constexpr std::size_t kMaxDigits = 15;
constexpr std::size_t kDigitGroup = 3;
constexpr std::size_t kMaxUtteranceBytes = 400;
constexpr int kFliteRate = 16000;
// When a piece begins its utterance (kFlagStartsUtterance), the pause that flite begins it with
// (0.15 to 0.3 s) is cut: its audio starts where the first phone does, faded in over this long
// so that it starts from silence whatever the phone (a phone's own onset is quiet: an "h" is
// heard some 25 ms after it starts).
constexpr double kFadeInSeconds = 0.002;

int gRate = kFliteRate;  // the rate samples are delivered at
cst_voice* gVoice = nullptr;
float gMeanF0 = 100.0f;  // the voice's own pitch and range, as flite has them
float gStddevF0 = 10.0f;
std::unique_ptr<icu::Transliterator> gToAscii;

// ---- Reading the piece ----

// The prosody of a run, on the scales of the request (espeak-ng's: words per minute, volume 0
// to 200, pitch and range 0 to 100).
struct Prosody {
  double rate = 175;
  double volume = 100;
  double pitch = 50;
  double range = 50;
};

// Text for flite, each byte with the code point of the piece (0-based) that it stands for.
struct Conditioned {
  std::string text;
  std::vector<std::uint32_t> source;
  void add(char c, std::uint32_t from) {
    text.push_back(c);
    source.push_back(from);
  }
  void add(std::string_view s, std::uint32_t from) {
    for (char c : s) add(c, from);
  }
};

struct Item {
  enum class Kind { kText, kBreak, kMark, kPhones } kind = Kind::kText;
  Conditioned text;             // kText
  Prosody prosody;              // kText
  int breakMs = 0;              // kBreak
  std::string mark;             // kMark
  std::string phones;           // kPhones: flite's phones, between pauses ("pau hh ax l ow pau")
  std::uint32_t phonesEnd = 0;  // kPhones: the 1-based code point where its input ends
};

// Phoneme input in the platform's notation (espeak-ng's, "h@l'oU") as flite's phones, each the
// longest that matches; stress and length marks and what matches none are left out.
std::string flitePhones(std::string_view input) {
  std::string out = "pau";
  for (std::size_t i = 0; i < input.size();) {
    const FlitePhone* best = nullptr;
    for (const FlitePhone& p : kFlitePhones) {
      if (p.flite != "pau" && input.substr(i).starts_with(p.engine) &&
          (best == nullptr || p.engine.size() > best->engine.size())) {
        best = &p;
      }
    }
    if (best == nullptr) {
      if (input[i] == '_') out += " pau";  // espeak-ng's pause
      ++i;
      continue;
    }
    out += ' ';
    out += best->flite;
    i += best->engine.size();
  }
  return out + " pau";
}

std::vector<char32_t> codePoints(std::string_view utf8) {
  std::vector<char32_t> out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < length && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += std::size_t(length);
  }
  return out;
}

bool isSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends code point `c` (at `from`) as flite can read it.
void condition(char32_t c, std::uint32_t from, Conditioned& out) {
  if (c < 0x80) {
    out.add(c == '\n' ? '\n' : c < 0x20 ? ' ' : char(c), from);
    return;
  }
  const std::int8_t type = std::int8_t(u_charType(UChar32(c)));
  if (u_isUWhiteSpace(UChar32(c))) {
    out.add(' ', from);
    return;
  }
  if (type == U_MATH_SYMBOL || type == U_CURRENCY_SYMBOL || type == U_OTHER_SYMBOL) {
    // Read by its name ("grinning face"), as a word of its own.
    char name[128];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_charName(UChar32(c), U_UNICODE_CHAR_NAME, name, sizeof name, &status);
    if (U_SUCCESS(status) && length > 0) {
      out.add(' ', from);
      for (int32_t i = 0; i < length; ++i) {
        out.add(char(std::tolower(static_cast<unsigned char>(name[i]))), from);
      }
      out.add(' ', from);
    }
    return;
  }
  if (gToAscii) {
    icu::UnicodeString s{UChar32(c)};
    gToAscii->transliterate(s);
    std::string ascii;
    s.toUTF8String(ascii);
    bool letters = false;
    for (char a : ascii) {
      const unsigned char u = static_cast<unsigned char>(a);
      if (u >= 0x20 && u < 0x7F) {
        out.add(a, from);
        letters = letters || std::isalnum(u);
      }
    }
    if (letters) return;
  }
  // Nothing flite can read: a word boundary at most.
  if (!u_isalnum(UChar32(c))) out.add(' ', from);
}

// Cuts tokens and digit runs that are too long for flite: a digit run longer than kMaxDigits is
// read in groups of kDigitGroup, a token longer than kMaxToken in pieces of that length.
Conditioned cutLong(const Conditioned& in) {
  Conditioned out;
  out.text.reserve(in.text.size());
  out.source.reserve(in.text.size());
  std::size_t token = 0;
  std::size_t digitsLeft = 0;  // in a long digit run, the digits still to come
  for (std::size_t i = 0; i < in.text.size(); ++i) {
    const char c = in.text[i];
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (c == ' ' || c == '\n') {
      token = 0;
      digitsLeft = 0;
      out.add(c, in.source[i]);
      continue;
    }
    if (digit && digitsLeft == 0 &&
        (i == 0 || !std::isdigit(static_cast<unsigned char>(in.text[i - 1])))) {
      std::size_t run = 0;
      while (i + run < in.text.size() && std::isdigit(static_cast<unsigned char>(in.text[i + run])))
        ++run;
      if (run > kMaxDigits) digitsLeft = run;
    }
    const bool groupStarts = digit && digitsLeft > 0 && digitsLeft % kDigitGroup == 0;
    if (token > 0 && (token >= kMaxToken || groupStarts)) {
      out.add(' ', in.source[i]);
      token = 0;
    }
    if (!digit) digitsLeft = 0;
    if (digitsLeft > 0) --digitsLeft;
    ++token;
    out.add(c, in.source[i]);
  }
  return out;
}

// Reads the piece's text (no SSML) at code points [begin, end) into `out`.
void readText(const std::vector<char32_t>& cps, std::size_t begin, std::size_t end,
              Conditioned& out) {
  for (std::size_t i = begin; i < end; ++i) condition(cps[i], std::uint32_t(i), out);
}

// Decodes the entity at `at` ("&amp;"), advancing `at` past it; nothing when there is none.
std::optional<char32_t> entity(const std::vector<char32_t>& cps, std::size_t& at) {
  std::string name;
  std::size_t i = at + 1;
  while (i < cps.size() && cps[i] != ';' && name.size() < 10 && cps[i] < 0x80)
    name += char(cps[i++]);
  if (i >= cps.size() || cps[i] != ';') return std::nullopt;
  char32_t c = 0;
  if (name == "amp")
    c = '&';
  else if (name == "lt")
    c = '<';
  else if (name == "gt")
    c = '>';
  else if (name == "quot")
    c = '"';
  else if (name == "apos")
    c = '\'';
  else if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    char* end = nullptr;
    const unsigned long v = std::strtoul(name.c_str() + (hex ? 2 : 1), &end, hex ? 16 : 10);
    if (end == nullptr || *end != 0 || v == 0 || v > 0x10FFFF) return std::nullopt;
    c = char32_t(v);
  } else {
    return std::nullopt;
  }
  at = i + 1;
  return c;
}

// An element's tag: its name ("prosody", "/prosody") and attributes.
struct Tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool selfClosing = false;
  std::string attribute(std::string_view wanted) const {
    for (const auto& [n, v] : attributes) {
      if (n == wanted) return v;
    }
    return {};
  }
};

std::string utf8(char32_t c) {
  std::string out;
  icu::UnicodeString(UChar32(c)).toUTF8String(out);
  return out;
}

// Reads the tag at `at` ("<"), advancing `at` past its ">"; false for a comment, a declaration
// or a processing instruction (skipped as well).
bool readTag(const std::vector<char32_t>& cps, std::size_t& at, Tag& tag) {
  std::size_t i = at + 1;
  auto skipTo = [&](std::u32string_view end) {
    for (; i + end.size() <= cps.size(); ++i) {
      if (std::equal(end.begin(), end.end(), cps.begin() + std::ptrdiff_t(i))) {
        at = i + end.size();
        return;
      }
    }
    at = cps.size();
  };
  if (i < cps.size() && (cps[i] == '!' || cps[i] == '?')) {
    const bool comment =
        i + 2 < cps.size() && cps[i] == '!' && cps[i + 1] == '-' && cps[i + 2] == '-';
    skipTo(comment ? U"-->" : U">");
    return false;
  }
  tag = Tag();
  while (i < cps.size() && !isSpace(cps[i]) && cps[i] != '>' && cps[i] != '/')
    tag.name += char(std::tolower(int(cps[i++] & 0x7F)));
  if (tag.name.empty() && i < cps.size() && cps[i] == '/') {
    tag.name.push_back('/');
    ++i;
    while (i < cps.size() && !isSpace(cps[i]) && cps[i] != '>')
      tag.name += char(std::tolower(int(cps[i++] & 0x7F)));
  }
  while (i < cps.size() && cps[i] != '>') {
    if (cps[i] == '/') {
      tag.selfClosing = true;
      ++i;
      continue;
    }
    if (isSpace(cps[i])) {
      ++i;
      continue;
    }
    std::string name;
    while (i < cps.size() && !isSpace(cps[i]) && cps[i] != '=' && cps[i] != '>' && cps[i] != '/')
      name += char(std::tolower(int(cps[i++] & 0x7F)));
    while (i < cps.size() && isSpace(cps[i])) ++i;
    std::string value;
    if (i < cps.size() && cps[i] == '=') {
      ++i;
      while (i < cps.size() && isSpace(cps[i])) ++i;
      const char32_t quote = i < cps.size() ? cps[i] : 0;
      if (quote == '"' || quote == '\'') {
        ++i;
        while (i < cps.size() && cps[i] != quote) {
          if (cps[i] == '&') {
            if (std::optional<char32_t> e = entity(cps, i)) {
              value += utf8(*e);
              continue;
            }
          }
          value += utf8(cps[i++]);
        }
        ++i;
      }
    }
    tag.attributes.emplace_back(std::move(name), std::move(value));
  }
  at = i < cps.size() ? i + 1 : cps.size();
  return true;
}

// A prosody value on the request's scale: "50%" (of `base`), "+10%", "-5", a plain number
// (absolute), or one of SSML's names.
double prosodyValue(const std::string& value, double base, double low, double high) {
  if (value.empty()) return base;
  static const std::pair<const char*, double> kNames[] = {
      {"x-slow", 0.5},  {"x-low", 0.5},   {"slow", 0.75}, {"low", 0.75},   {"medium", 1.0},
      {"default", 1.0}, {"fast", 1.5},    {"high", 1.25}, {"x-fast", 2.0}, {"x-high", 1.5},
      {"silent", 0.0},  {"x-soft", 0.25}, {"soft", 0.5},  {"loud", 1.5},   {"x-loud", 2.0}};
  for (const auto& [name, factor] : kNames) {
    if (value == name) return std::clamp(base * factor, low, high);
  }
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  if (end == value.c_str()) return base;
  const std::string_view unit(end);
  const bool relative = value[0] == '+' || value[0] == '-';
  double result = number;
  if (unit == "%") {
    result = relative ? base * (1 + number / 100) : base * number / 100;
  } else if (relative) {
    result = base + number;
  }
  return std::clamp(result, low, high);
}

// A break's length: "500ms", "2s", or a strength.
int breakMilliseconds(const Tag& tag) {
  const std::string time = tag.attribute("time");
  if (!time.empty()) {
    char* end = nullptr;
    const double number = std::strtod(time.c_str(), &end);
    const bool seconds = std::string_view(end) == "s";
    return int(std::clamp(seconds ? number * 1000 : number, 0.0, 60000.0));
  }
  const std::string strength = tag.attribute("strength");
  if (strength == "none") return 0;
  if (strength == "x-weak") return 100;
  if (strength == "weak") return 200;
  if (strength == "strong") return 700;
  if (strength == "x-strong") return 1200;
  return 400;
}

// Reads a piece of SSML into items: tags, the embedded commands the text preparation writes,
// phoneme input, and text, each a step of its own.
class SsmlPieceReader {
 public:
  SsmlPieceReader(const std::vector<char32_t>& cps, bool phonemes, const Prosody& base,
                  std::vector<Item>& items)
      : cps_(cps), phonemes_(phonemes), items_(items), prosody_{base} {}

  void read() {
    for (std::size_t i = 0; i < cps_.size();) {
      if (cps_[i] == '<') {
        const std::size_t at = i;
        Tag tag;
        if (readTag(cps_, i, tag)) element(tag, at, i);
      } else if (cps_[i] == 0x01) {
        i = command(i);
      } else if (phonemes_ && cps_[i] == '[' && i + 1 < cps_.size() && cps_[i + 1] == '[') {
        i = phonemeInput(i);
      } else {
        i = character(i);
      }
    }
  }

  // The item that text goes into now: the last one, or a new one where the prosody changed.
  Conditioned& text() {
    const Prosody& now = prosody_.back();
    if (items_.empty() || items_.back().kind != Item::Kind::kText ||
        items_.back().prosody.rate != now.rate || items_.back().prosody.volume != now.volume ||
        items_.back().prosody.pitch != now.pitch || items_.back().prosody.range != now.range) {
      items_.emplace_back();
      items_.back().prosody = now;
    }
    return items_.back().text;
  }

 private:
  void addBreak(int milliseconds) {
    items_.emplace_back();
    items_.back().kind = Item::Kind::kBreak;
    items_.back().breakMs = milliseconds;
  }

  // A tag that began at `at`; `i` is just past it.
  void element(const Tag& tag, std::size_t at, std::size_t i) {
    const std::string& name = tag.name;
    if (name == "break") {
      addBreak(breakMilliseconds(tag));
    } else if (name == "mark") {
      items_.emplace_back();
      items_.back().kind = Item::Kind::kMark;
      items_.back().mark = tag.attribute("name");
    } else if (name == "prosody" && !tag.selfClosing) {
      const Prosody& now = prosody_.back();
      Prosody next = now;
      next.rate = prosodyValue(tag.attribute("rate"), now.rate, 80, 2000);
      next.volume = prosodyValue(tag.attribute("volume"), now.volume, 0, 200);
      next.pitch = prosodyValue(tag.attribute("pitch"), now.pitch, 0, 100);
      next.range = prosodyValue(tag.attribute("range"), now.range, 0, 100);
      prosody_.push_back(next);
    } else if (name == "/prosody") {
      if (prosody_.size() > 1) prosody_.pop_back();
    } else if (name == "say-as" && !tag.selfClosing) {
      const std::string as = tag.attribute("interpret-as");
      open_.push_back(as == "characters" || as == "tts:char" || as == "tts:digits" ||
                              as == "digits" || as == "spell-out"
                          ? "spell"
                          : "say-as");
      if (open_.back() == "spell") ++spelling_;
    } else if (name == "/say-as") {
      if (!open_.empty() && open_.back() == "spell") --spelling_;
      if (!open_.empty()) open_.pop_back();
    } else if (name == "sub" && !tag.selfClosing) {
      // The alias is spoken in place of the content, at the content's place.
      Conditioned& out = text();
      out.add(' ', std::uint32_t(i));
      for (char32_t c : codePoints(tag.attribute("alias"))) condition(c, std::uint32_t(i), out);
      out.add(' ', std::uint32_t(i));
      ++skipping_;
    } else if (name == "/sub") {
      if (skipping_ > 0) --skipping_;
    } else if (name == "/p") {
      addBreak(400);
    } else {
      // s and p, and other elements (speak, voice, emphasis, audio, lang, phoneme): their
      // text is read.
      text().add(' ', std::uint32_t(at));
    }
  }

  // An embedded command as espeak-ng reads them, which the text preparation writes for the
  // commands of the text: U+0001, a number and a letter (S the rate in words per minute, A the
  // volume, P the pitch, R the range), from here on. Answers where reading goes on.
  std::size_t command(std::size_t i) {
    std::size_t k = i + 1;
    double value = 0;
    while (k < cps_.size() && cps_[k] >= '0' && cps_[k] <= '9')
      value = value * 10 + (cps_[k++] - '0');
    const char32_t letter = k < cps_.size() ? cps_[k] : 0;
    Prosody& now = prosody_.back();
    if (k > i + 1 && letter == 'S') now.rate = std::clamp(value, 80.0, 2000.0);
    if (k > i + 1 && letter == 'A') now.volume = std::clamp(value, 0.0, 200.0);
    if (k > i + 1 && letter == 'P') now.pitch = std::clamp(value, 0.0, 100.0);
    if (k > i + 1 && letter == 'R') now.range = std::clamp(value, 0.0, 100.0);
    return k < cps_.size() ? k + 1 : k;
  }

  // Phoneme input, which the text preparation writes as "[[phonemes]]".
  std::size_t phonemeInput(std::size_t i) {
    std::size_t end = i + 2;
    while (end + 1 < cps_.size() && !(cps_[end] == ']' && cps_[end + 1] == ']')) ++end;
    std::string run;
    for (std::size_t k = i + 2; k < end && k < cps_.size(); ++k) run += utf8(cps_[k]);
    items_.emplace_back();
    items_.back().kind = Item::Kind::kPhones;
    items_.back().prosody = prosody_.back();
    items_.back().phones = flitePhones(run);
    items_.back().phonesEnd = std::uint32_t(std::min(end, cps_.size()));
    return std::min(end + 2, cps_.size());
  }

  // A character of text, or an entity.
  std::size_t character(std::size_t i) {
    const std::size_t from = i;
    char32_t c = cps_[i];
    if (c == '&') {
      if (std::optional<char32_t> e = entity(cps_, i)) {
        c = *e;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
    if (skipping_ > 0) return i;
    Conditioned& out = text();
    condition(c, std::uint32_t(from), out);
    if (spelling_ > 0) out.add(' ', std::uint32_t(from));
    return i;
  }

  const std::vector<char32_t>& cps_;
  const bool phonemes_;
  std::vector<Item>& items_;
  std::vector<Prosody> prosody_;
  // Spelt out (say-as characters or digits): a space after every character.
  int spelling_ = 0;
  int skipping_ = 0;  // inside a sub's content, or audio's description
  std::vector<std::string> open_;
};

// Reads a piece: its text, or an SSML document, into items.
std::vector<Item> readPiece(const std::string& input, bool ssml, bool phonemes,
                            const Prosody& base) {
  const std::vector<char32_t> cps = codePoints(input);
  std::vector<Item> items;
  SsmlPieceReader reader(cps, phonemes, base, items);
  if (ssml) {
    reader.read();
  } else {
    readText(cps, 0, cps.size(), reader.text());
  }
  for (Item& item : items) {
    if (item.kind == Item::Kind::kText) item.text = cutLong(item.text);
  }
  return items;
}

// ---- Synthesis ----

const FliteVoiceInfo* voiceInfo(std::string_view identifier) {
  for (const FliteVoiceInfo& v : kFliteVoices) {
    if (identifier == v.identifier) return &v;
  }
  return nullptr;
}

std::string_view phoneName(std::string_view flite, std::uint32_t notation) {
  for (const FlitePhone& p : kFlitePhones) {
    if (p.flite == flite) return notation == kPhonemesIpa ? p.ipa : p.engine;
  }
  return {};
}

float segmentStart(const cst_item* segment) {
  const cst_item* before = item_prev(segment);
  return before != nullptr ? item_feat_float(before, "end") : 0.0f;
}

// The frame, at the delivered rate, of `seconds` into an utterance.
std::uint64_t frameAt(double seconds) {
  return std::uint64_t(std::llround(std::max(0.0, seconds) * gRate));
}

// Samples at the delivered rate, with the volume applied.
std::vector<std::int16_t> deliveredSamples(const cst_wave* wave, double volume) {
  std::vector<std::int16_t> out;
  if (wave == nullptr || wave->num_samples <= 0) return out;
  const std::size_t in = std::size_t(wave->num_samples);
  const int from = wave->sample_rate;
  if (from == gRate) {
    out.assign(wave->samples, wave->samples + in);
  } else {
    out.resize(std::size_t(std::ceil(double(in) * gRate / from)) + 16);
    std::size_t done = 0;
    // Without dither, whose noise would make every synthesis differ.
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_oneshot(from, gRate, 1, wave->samples, in, nullptr, out.data(), out.size(), &done, &io,
                 &quality, nullptr);
    out.resize(done);
  }
  if (volume != 100) {
    const double gain = std::max(0.0, volume) / 100;
    for (std::int16_t& s : out)
      s = std::int16_t(std::clamp(std::lround(s * gain), -32768L, 32767L));
  }
  return out;
}

// Sets an utterance's features for `prosody`, after utt_init (which gives it the voice's):
// they move rate, pitch and range on every voice.
void applyProsody(cst_utterance* utterance, const Prosody& prosody) {
  feat_set_float(utterance->features, "duration_stretch",
                 float(175.0 / std::max(1.0, prosody.rate)));
  feat_set_float(utterance->features, "int_f0_target_mean",
                 float(gMeanF0 * std::pow(2.0, (prosody.pitch - 50) / 100)));
  feat_set_float(utterance->features, "int_f0_target_stddev",
                 float(gStddevF0 * prosody.range / 50));
}

jmp_buf gFliteError;

// Synthesises one utterance of conditioned text, or with `phones` of flite's phones: flite's
// utterance, or null when flite refused.
cst_utterance* synthesizeUtterance(const std::string& text, const Prosody& prosody,
                                   bool phones = false) {
  // flite's random choices start from the same state for every utterance: the same sentence
  // gives the same samples whichever piece it is in and wherever the piece was cut (spoken
  // aloud a sentence a piece, rendered a few sentences a piece).
  std::srand(1);
  cst_utterance* utterance = new_utterance();
  jmp_buf* previous = cst_errjmp;
  cst_errjmp = &gFliteError;
  bool made = false;
  if (setjmp(gFliteError) == 0) {
    utt_set_input_text(utterance, text.c_str());
    utt_init(utterance, gVoice);
    applyProsody(utterance, prosody);
    made = (phones ? utt_synth_phones(utterance) : utt_synth(utterance)) != nullptr;
  }
  cst_errjmp = previous;
  // An utterance that flite gave up on is left as it is: the child ends soon.
  return made ? utterance : nullptr;
}

// Sends `samples` in chunks of about a second, each with the events that fall in it.
struct Pending {
  std::uint64_t frame;
  ChunkEvent kind;
  std::uint32_t position;
  std::uint32_t length;
  std::string name;
};

void sendAudio(const std::vector<std::int16_t>& samples, std::vector<Pending>& events,
               std::uint64_t start, ChunkWriter& out) {
  std::stable_sort(events.begin(), events.end(),
                   [](const Pending& a, const Pending& b) { return a.frame < b.frame; });
  const std::size_t chunk = std::size_t(gRate);
  std::size_t next = 0;
  for (std::size_t at = 0; at < samples.size() || next < events.size(); at += chunk) {
    const std::size_t count = std::min(chunk, samples.size() - std::min(at, samples.size()));
    const bool last = at + chunk >= samples.size();
    while (next < events.size() && (last || events[next].frame < at + count)) {
      const Pending& e = events[next++];
      out.event(e.kind, start + std::min<std::uint64_t>(e.frame, samples.size()), e.position,
                e.length, e.name);
    }
    out.send(samples.data() + std::min(at, samples.size()), count);
    if (last && next >= events.size()) break;
  }
}

// The events of an utterance: a word at each token with segments, a phoneme at each segment.
std::vector<Pending> utteranceEvents(cst_utterance* utterance, const Conditioned& text) {
  std::vector<Pending> events;
  // An utterance made from phones has no tokens.
  cst_relation* tokens = utt_relation(utterance, "Token");
  for (const cst_item* token = tokens != nullptr ? relation_head(tokens) : nullptr;
       token != nullptr; token = item_next(token)) {
    const int end = item_feat_int(token, "file_pos");
    std::optional<float> start;
    for (const cst_item* word = item_daughter(token); word != nullptr; word = item_next(word)) {
      const cst_item* segment = path_to_item(word, "R:SylStructure.daughter1.daughter1.R:Segment");
      if (segment != nullptr) {
        start = segmentStart(segment);
        break;
      }
    }
    if (!start || end <= 0 || text.source.empty()) continue;
    const std::size_t last = std::min<std::size_t>(std::size_t(end), text.source.size()) - 1;
    events.push_back({frameAt(*start), ChunkEvent::kWord, text.source[last] + 1, 1, {}});
  }
  cst_relation* segments = utt_relation(utterance, "Segment");
  for (const cst_item* segment = segments != nullptr ? relation_head(segments) : nullptr;
       segment != nullptr; segment = item_next(segment)) {
    const std::string_view name = phoneName(item_feat_string(segment, "name"), kPhonemesEspeak);
    if (name.empty()) continue;
    events.push_back(
        {frameAt(segmentStart(segment)), ChunkEvent::kPhoneme, 0, 0, std::string(name)});
  }
  return events;
}

// Where the first phone that is not a pause starts.
std::uint64_t firstPhoneFrame(cst_utterance* utterance) {
  cst_relation* segments = utt_relation(utterance, "Segment");
  for (const cst_item* segment = segments != nullptr ? relation_head(segments) : nullptr;
       segment != nullptr; segment = item_next(segment)) {
    if (std::string_view(item_feat_string(segment, "name")) != "pau") {
      return frameAt(segmentStart(segment));
    }
  }
  return 0;
}

// Sends an utterance's audio, at `frame` of the piece (moved past it), with `events` due before
// its audio (marks, the word of phoneme input) and its own; the utterance is deleted. With
// `cutLead`, the pause it begins with is cut (see kFadeInSeconds), and every event moves with
// the audio.
void sendUtterance(cst_utterance* utterance, const Conditioned& text, std::vector<Pending> events,
                   double volume, std::uint64_t& frame, ChunkWriter& out, bool cutLead = false) {
  std::vector<Pending> own = utteranceEvents(utterance, text);
  events.insert(events.end(), own.begin(), own.end());
  std::vector<std::int16_t> samples = deliveredSamples(utt_wave(utterance), volume);
  if (cutLead) {
    const std::size_t cut =
        std::size_t(std::min<std::uint64_t>(firstPhoneFrame(utterance), samples.size()));
    samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(cut));
    for (Pending& e : events) e.frame = e.frame > cut ? e.frame - cut : 0;
    const std::size_t fade = std::min<std::size_t>(frameAt(kFadeInSeconds), samples.size());
    for (std::size_t i = 0; i < fade; ++i) {
      samples[i] = std::int16_t(std::lround(samples[i] * double(i) / double(fade)));
    }
  }
  sendAudio(samples, events, frame, out);
  frame += samples.size();
  delete_utterance(utterance);
}

bool isBlank(char c) { return c == ' ' || c == '\n'; }
bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

// Whether an utterance ends before the token that starts at `at`, as flite's command line ends
// them (its default utterance break), so that the pauses between sentences are flite's: after
// two line breaks; after a token whose punctuation has ":", "?" or "!"; after one with "." when
// the next token begins with a capital and there is more than one blank between them, or the
// token is no abbreviation (its word neither ends with a capital nor is short and begins with
// one: "Dr.", "U.S.").
bool utteranceBreak(const std::string& text, std::size_t at) {
  std::size_t end = at;
  while (end > 0 && isBlank(text[end - 1])) --end;
  if (end == 0 || end == at) return false;
  const std::string_view blanks(text.data() + end, at - end);
  if (std::count(blanks.begin(), blanks.end(), '\n') >= 2) return true;
  std::size_t begin = end;
  while (begin > 0 && !isBlank(text[begin - 1])) --begin;
  std::size_t word = end;
  while (word > begin && std::strchr("\"'`.,;:!?)}]", text[word - 1]) != nullptr) --word;
  const std::string_view punctuation(text.data() + word, end - word);
  if (punctuation.find_first_of(":?!") != std::string_view::npos) return true;
  if (punctuation.find('.') == std::string_view::npos || !isCapital(text[at])) return false;
  if (blanks.size() > 1) return true;
  const std::string_view last(text.data() + begin, word - begin);
  const bool abbreviation =
      !last.empty() && (isCapital(last.back()) || (last.size() < 4 && isCapital(last.front())));
  return !abbreviation;
}

// Cuts conditioned text into utterances where flite's command line would, and at white space
// into utterances of at most kMaxUtteranceBytes.
std::vector<Conditioned> utterances(const Conditioned& text) {
  std::vector<Conditioned> out;
  auto add = [&](std::size_t from, std::size_t to) {
    Conditioned piece;
    piece.text = text.text.substr(from, to - from);
    piece.source.assign(text.source.begin() + std::ptrdiff_t(from),
                        text.source.begin() + std::ptrdiff_t(to));
    out.push_back(std::move(piece));
  };
  std::size_t from = 0;
  std::size_t lastBlank = std::string::npos;  // the last token start after `from`
  for (std::size_t i = 1; i < text.text.size(); ++i) {
    if (!isBlank(text.text[i - 1]) || isBlank(text.text[i])) continue;
    // A token starts at i.
    if (utteranceBreak(text.text, i)) {
      add(from, i);
      from = i;
      lastBlank = std::string::npos;
      continue;
    }
    if (i - from > kMaxUtteranceBytes && lastBlank != std::string::npos) {
      add(from, lastBlank);
      from = lastBlank;
    }
    lastBlank = i;
  }
  if (text.text.size() - from > kMaxUtteranceBytes && lastBlank != std::string::npos) {
    add(from, lastBlank);
    from = lastBlank;
  }
  if (from < text.text.size()) add(from, text.text.size());
  return out;
}

// Whether flite would read anything in `text`: a letter, a digit or a symbol ("&", "$"), not
// only blanks and punctuation.
bool hasWords(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return !isBlank(c) && std::strchr(".,;:!?\"'`()[]{}-", c) == nullptr;
  });
}

class FliteBackend final : public Backend {
 private:
  bool warmedFarScripts_ = false;

 public:
  StatusOr<int> initialize(int argc, char** argv, bool) override {
    for (int i = 1; i < argc; ++i) {
      const std::string_view argument(argv[i]);
      if (argument.starts_with("--rate=")) gRate = std::atoi(argv[i] + 7);
    }
    if (gRate < 8000 || gRate > 192000) {
      return Status(StatusCode::kInvalidArgument,
                    "the flite worker was given a sample rate it cannot deliver");
    }
    flite_init();
    // Made once here, so that every child has it at once.
    UErrorCode status = U_ZERO_ERROR;
    gToAscii.reset(
        icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    if (U_FAILURE(status)) gToAscii.reset();
    return gRate;
  }

  // ICU loads a script's transliteration when it first meets the script, in the child that
  // meets it, which then ends: the Han script's is a tenth of a second every piece. It is loaded
  // here, in the voice server, once the first request with such text comes (a UTF-8 lead byte
  // of U+3000 and beyond: CJK and the scripts after it).
  void beforeRequest(std::string_view payload) override {
    if (!gToAscii || warmedFarScripts_) return;
    if (std::none_of(payload.begin(), payload.end(), [](char c) {
          return static_cast<unsigned char>(c) >= 0xE3 && static_cast<unsigned char>(c) < 0xF0;
        })) {
      return;
    }
    warmedFarScripts_ = true;
    icu::UnicodeString sample = icu::UnicodeString::fromUTF8("中あア한");
    gToAscii->transliterate(sample);
  }

  Status selectVoice(const std::string& voice, const std::string&) override {
    const FliteVoiceInfo* info = voiceInfo(voice);
    const std::string_view name = info != nullptr ? info->flite : "";
    gVoice = name == "kal16" ? register_cmu_us_kal16(nullptr)
             : name == "awb" ? register_cmu_us_awb(nullptr)
             : name == "rms" ? register_cmu_us_rms(nullptr)
             : name == "slt" ? register_cmu_us_slt(nullptr)
                             : nullptr;
    if (gVoice == nullptr)
      return Status(StatusCode::kNotFound, "flite has no voice \"" + voice + "\"");
    gMeanF0 = get_param_float(gVoice->features, "int_f0_target_mean", 100.0f);
    gStddevF0 = get_param_float(gVoice->features, "int_f0_target_stddev", 10.0f);
    return Status();
  }

  Status synthesize(const SynthRequest& request, ChunkWriter& out) override {
    Prosody base;
    base.rate = request.rate;
    base.volume = request.volume;
    base.pitch = request.pitch;
    base.range = request.range;
    std::uint64_t frame = 0;
    // Only the audio that the utterance begins with: a break before it is silence asked for.
    const bool cutLead = (request.flags & kFlagStartsUtterance) != 0;
    std::vector<Pending> marks;  // marks due before the next audio
    for (const Item& item : readPiece(request.text, (request.flags & kFlagSsml) != 0,
                                      (request.flags & kFlagPhonemes) != 0, base)) {
      if (item.kind == Item::Kind::kMark) {
        marks.push_back({0, ChunkEvent::kMark, 0, 0, item.mark});
        continue;
      }
      if (item.kind == Item::Kind::kPhones) {
        cst_utterance* utterance = synthesizeUtterance(item.phones, item.prosody, true);
        if (utterance == nullptr) {
          return Status(StatusCode::kInvalidArgument, "flite failed on this phoneme input");
        }
        // The run is one word, from its first phone.
        std::vector<Pending> events = std::move(marks);
        marks.clear();
        events.push_back({firstPhoneFrame(utterance), ChunkEvent::kWord, item.phonesEnd, 1, {}});
        sendUtterance(utterance, Conditioned(), std::move(events), item.prosody.volume, frame, out,
                      cutLead && frame == 0);
        continue;
      }
      if (item.kind == Item::Kind::kBreak) {
        const std::vector<std::int16_t> silence(frameAt(item.breakMs / 1000.0), 0);
        sendAudio(silence, marks, frame, out);
        marks.clear();
        frame += silence.size();
        continue;
      }
      for (const Conditioned& piece : utterances(item.text)) {
        if (!hasWords(piece.text)) continue;
        cst_utterance* utterance = synthesizeUtterance(piece.text, item.prosody);
        if (utterance == nullptr) {
          return Status(StatusCode::kInvalidArgument, "flite failed on this text");
        }
        sendUtterance(utterance, piece, std::move(marks), item.prosody.volume, frame, out,
                      cutLead && frame == 0);
        marks.clear();
      }
    }
    if (!marks.empty()) {
      sendAudio({}, marks, frame, out);
    }
    return Status();
  }

  void listVoices(VoiceList& out) override {
    for (const FliteVoiceInfo& v : kFliteVoices) {
      out.add(v.identifier, v.name, v.gender, {{5, kFliteLanguage}});
    }
  }

  // The phones of the words that the input is spoken with.
  StatusOr<std::string> phonemes(const std::string& text, std::uint32_t flags,
                                 std::uint32_t notation) override {
    std::string out;
    for (const Item& item :
         readPiece(text, (flags & kFlagSsml) != 0, (flags & kFlagPhonemes) != 0, Prosody())) {
      if (item.kind == Item::Kind::kPhones) {
        // Phoneme input: its phones as they are, one word.
        std::string phones;
        std::string_view rest(item.phones);
        while (!rest.empty()) {
          const std::size_t space = rest.find(' ');
          if (rest.substr(0, space) != "pau") phones += phoneName(rest.substr(0, space), notation);
          rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        if (phones.empty()) continue;
        if (!out.empty()) out += ' ';
        out += phones;
        continue;
      }
      if (item.kind != Item::Kind::kText) continue;
      for (const Conditioned& piece : utterances(item.text)) {
        if (!hasWords(piece.text)) continue;
        cst_utterance* utterance = synthesizeUtterance(piece.text, Prosody());
        if (utterance == nullptr) {
          return Status(StatusCode::kInvalidArgument, "flite failed on this text");
        }
        for (const cst_item* word = relation_head(utt_relation(utterance, "Word")); word != nullptr;
             word = item_next(word)) {
          std::string phones;
          for (const cst_item* syllable = item_daughter(item_as(word, "SylStructure"));
               syllable != nullptr; syllable = item_next(syllable)) {
            for (const cst_item* segment = item_daughter(syllable); segment != nullptr;
                 segment = item_next(segment)) {
              phones += phoneName(item_feat_string(segment, "name"), notation);
            }
          }
          if (phones.empty()) continue;
          if (!out.empty()) out += ' ';
          out += phones;
        }
        delete_utterance(utterance);
      }
    }
    return out;
  }
};

}  // namespace

Backend& workerBackend() {
  static FliteBackend backend;
  return backend;
}

}  // namespace zqv::engine::worker
