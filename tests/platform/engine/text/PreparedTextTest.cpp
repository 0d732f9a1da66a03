// Text preparation, checked against the real espeak-ng: the words and syncs that its events
// answer, the silence and prosody of commands, and the errors of commands it cannot read.
#include <espeak-ng/speak_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/text/PreparedText.h"

namespace zqv::engine {
namespace {

// Expects surrogates in whole pairs, because a high surrogate is joined with the unit after it.
std::string utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size()) {
      // U+1F600 is stored as D83D DE00: 0x10000 + (0x3D << 10) + 0x200 gives 0x1F600, which then
      // takes the four-byte branch. The ++i consumes the low half so that it is not encoded again.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Word ranges count UTF-16 units of the original text, not bytes of p.input, so text must be the
// same string that was given to prepareText.
std::vector<std::string> wordTexts(std::u16string_view text, const PreparedText& p) {
  std::vector<std::string> out;
  for (const TextRange& w : p.words) out.push_back(utf8(text.substr(w.location, w.length)));
  return out;
}

TEST(PlainText, MapsEveryCodePointToItsUtf16Offset) {
  // "a", a surrogate pair, an unpaired high surrogate, "b".
  std::u16string text =
      u"a\U0001F600\xD800"
      u"b";
  PreparedText p = prepareText(text, {});
  EXPECT_FALSE(p.ssml);
  // A lone surrogate has no valid UTF-8 form, so the input carries U+FFFD (EF BF BD) in its place.
  // The literal is split because "b" is a hex digit and would otherwise extend the escape before
  // it.
  EXPECT_EQ(p.input,
            "a\xF0\x9F\x98\x80\xEF\xBF\xBD"
            "b");
  // One entry per code point of the input plus a closing one: "a" at 0, the pair at 1, the lone
  // surrogate at 3, "b" at 4, and the text length 5 as the end.
  EXPECT_EQ(p.inputToOriginal.values(), (std::vector<std::uint32_t>{0, 1, 3, 4, 5}));
  EXPECT_EQ(originalOffset(p, 3), 3u);
  // An index past the end gives the last entry, the length of the text, rather than reading out of
  // range.
  EXPECT_EQ(originalOffset(p, 99), 5u);
}

TEST(OffsetMap, AnswersAsTheListOfItsEntries) {
  // Entries as a plain text gives them, with a character outside the Basic Multilingual Plane
  // (a step of two), markup (steady), and one step of two after another, which keeps the
  // entries themselves once runs would take more room.
  std::vector<std::uint32_t> plain(300);
  for (std::uint32_t i = 0; i < plain.size(); ++i) plain[i] = i;
  // The repeated 4 checks that lowerBound gives the first of equal entries: lowerBound(4) is 3.
  // The step from 5 to 9 checks values that fall between entries: lowerBound(6) is 8, the index of
  // 9.
  std::vector<std::uint32_t> mixed = {0, 1, 3, 4, 4, 4, 4, 5, 9, 10, 10, 11};
  std::vector<std::uint32_t> astral(500);
  // The extra 7 breaks the steady step of two once: entry 250 is 500 and entry 251 is 509.
  for (std::uint32_t i = 0; i < astral.size(); ++i) astral[i] = 2 * i + (i > 250 ? 7 : 0);
  std::vector<std::uint32_t> plainThenAstral = plain;
  for (std::uint32_t v : astral) plainThenAstral.push_back(300 + v);
  const std::vector<std::uint32_t> cases[] = {{}, {7}, plain, mixed, astral, plainThenAstral};
  for (const auto& entries : cases) {
    SCOPED_TRACE(entries.size());
    OffsetMap map;
    for (std::uint32_t v : entries) map.push_back(v);
    ASSERT_EQ(map.size(), entries.size());
    EXPECT_EQ(map.values(), entries);
    if (!entries.empty()) {
      EXPECT_EQ(map.back(), entries.back());
    }
    for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(map[i], entries[i]) << i;
    // Going two past the last entry also covers values above every entry, where the answer is the
    // size of the list. For the empty list, 0 to 2 must all give 0.
    const std::uint32_t top = entries.empty() ? 2 : entries.back() + 2;
    for (std::uint32_t v = 0; v <= top; ++v) {
      ASSERT_EQ(map.lowerBound(v),
                std::size_t(std::lower_bound(entries.begin(), entries.end(), v) - entries.begin()))
          << v;
    }
  }
}

TEST(PlainText, KeepsMarkupCharactersAsTextAndNulAsSpace) {
  std::u16string text = u"a <b> & c]]";
  // The NUL is appended as a character because building a string from a literal pointer stops at
  // the first NUL.
  text += u'\0';
  text += u"d";
  PreparedText p = prepareText(text, {});
  EXPECT_FALSE(p.ssml);
  EXPECT_EQ(p.input, "a <b> & c]] d");
  // "<" and ">" are symbols, so they count as words.
  EXPECT_EQ(wordTexts(text, p), (std::vector<std::string>{"a", "<", "b", ">", "c", "d"}));
}

// A symbol is a word of its own, so "$5" gives two words, while a variation selector or skin tone
// stays with its emoji. An apostrophe inside a word and the separators inside a number do not
// split it, and punctuation alone gives no word.
TEST(PlainText, WordsAreLettersNumbersAndSymbols) {
  struct Case {
    std::u16string text;
    std::vector<std::string> words;
  } cases[] = {
      {u"Hello, world!", {"Hello", "world"}},
      {u"3.14 and 1,234.", {"3.14", "and", "1,234"}},
      {u"don't stop", {"don't", "stop"}},
      {u"I \u2764\uFE0F \U0001F44D\U0001F3FD $5",
       {"I", "\u2764\uFE0F", "\U0001F44D\U0001F3FD", "$", "5"}},
      {u"... !? -- \"\" ", {}},
      {u"\u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1 \u043C\u0438\u0440", {"Καλημέρα", "мир"}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    PreparedText p = prepareText(c.text, {});
    EXPECT_EQ(wordTexts(c.text, p), c.words) << utf8(c.text);
  }
}

TEST(WordsDue, MergesRepeatsAndCoarseEvents) {
  std::u16string text = u"e-mail 1234 now";
  PreparedText p = prepareText(text, {});
  ASSERT_EQ(wordTexts(text, p), (std::vector<std::string>{"e", "mail", "1234", "now"}));
  // The index of the first word not yet given. wordsDue moves it forward, so the calls must follow
  // the order of the events and share this one variable.
  std::size_t next = 0;
  // Positions count characters from 1: "e" is at 1, "1234" at 8 and "now" at 13.
  EXPECT_EQ(wordsDue(p, 1, 1, next), (std::vector<std::size_t>{0}));
  // The engine has no event for "mail": it comes with the next word.
  EXPECT_EQ(wordsDue(p, 8, 4, next), (std::vector<std::size_t>{1, 2}));
  // Split events for the number, each shifted by one.
  EXPECT_TRUE(wordsDue(p, 9, 4, next).empty());
  EXPECT_TRUE(wordsDue(p, 9, 4, next).empty());
  EXPECT_EQ(wordsDue(p, 13, 3, next), (std::vector<std::size_t>{3}));
  EXPECT_TRUE(wordsDue(p, 13, 3, next).empty());
  // Position 16 is one past the 15 characters, which asks for all words still waiting; none are
  // left.
  EXPECT_TRUE(wordsDue(p, 16, 0, next).empty());
  EXPECT_EQ(next, 4u);
}

// espeak-ng in synchronous mode, in this process. What a text's events amount to: the words
// answered and the syncs, in order, and the audio.
class Espeak : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since the engine is global to the process. In synchronous mode
  // the callback runs inside espeak_Synth, so everything has been collected when that call
  // returns.
  static void SetUpTestSuite() {
    sampleRate_ = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
    ASSERT_GT(sampleRate_, 0);
    espeak_SetSynthCallback(&Espeak::callback);
  }

  struct Spoken {
    std::vector<std::string> sequence;  // words as text, syncs as "#message"
    std::size_t wordsLeft = 0;          // words no event answered, given at the end
    std::size_t samples = 0;
    double rms = 0;
    std::vector<short> audio;
  };

  static Spoken speak(std::u16string_view text, const char* voice = "en",
                      const SpeechSettings& settings = {}) {
    PreparedText p = prepareText(text, settings);
    EXPECT_EQ(espeak_SetVoiceByName(voice), EE_OK);
    State state{&p, text, {}, 0, 0, 0};
    // As the engine does: each request of the text on its own, at the rate it starts at (the
    // first at the rate the text starts at, or else the settings' rate), with the pause of a
    // text's end where the next request does not go on in the middle of a clause. (The last one
    // has no such pause here.)
    std::vector<PreparedText::Request> requests = p.requests;
    requests.push_back({p.input.size(), std::uint32_t(p.inputToOriginal.size()), 0, false});
    float rate = p.rateWordsPerMinute > 0 ? p.rateWordsPerMinute : settings.rateWordsPerMinute;
    std::size_t begin = 0;
    for (const PreparedText::Request& request : requests) {
      espeak_SetParameter(espeakRATE, static_cast<int>(rate), 0);
      espeak_SetParameter(espeakVOLUME, static_cast<int>(settings.volume * 100), 0);
      espeak_SetParameter(espeakPITCH, static_cast<int>(settings.pitchBase), 0);
      espeak_SetParameter(espeakRANGE, static_cast<int>(settings.pitchModulation), 0);
      const unsigned flags = espeakCHARS_UTF8 | (p.ssml ? espeakSSML : 0) |
                             (p.phonemes ? espeakPHONEMES : 0) |
                             (request.pauseBefore ? espeakENDPAUSE : 0);
      const std::string input = p.input.substr(begin, request.byte - begin);
      EXPECT_EQ(espeak_Synth(input.c_str(), input.size() + 1, 0, POS_CHARACTER, 0, flags, nullptr,
                             &state),
                EE_OK);
      begin = request.byte;
      state.codePoint = request.codePoint;
      rate = request.rateWordsPerMinute;
    }
    std::size_t before = state.next;
    wordsDue(p, static_cast<std::uint32_t>(p.inputToOriginal.size()), 0, state.next);
    state.spoken.wordsLeft = state.next - before;
    state.spoken.rms = state.spoken.samples ? std::sqrt(state.squares / state.spoken.samples) : 0;
    return state.spoken;
  }

  static double seconds(const Spoken& s) { return double(s.samples) / sampleRate_; }

 private:
  struct State {
    PreparedText* prepared;
    std::u16string_view text;
    Spoken spoken;
    std::size_t next;
    double squares;
    std::uint32_t codePoint;  // where the request being spoken begins in the input
  };

  static int callback(short* wav, int count, espeak_EVENT* events) {
    auto* state = static_cast<State*>(events->user_data);
    for (int i = 0; i < count; ++i) state->squares += double(wav[i]) * wav[i];
    state->spoken.samples += static_cast<std::size_t>(count);
    if (count > 0) state->spoken.audio.insert(state->spoken.audio.end(), wav, wav + count);
    for (espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
      if (e->type == espeakEVENT_WORD) {
        for (std::size_t w : wordsDue(
                 *state->prepared, state->codePoint + static_cast<std::uint32_t>(e->text_position),
                 static_cast<std::uint32_t>(e->length), state->next)) {
          const TextRange& r = state->prepared->words[w];
          state->spoken.sequence.push_back(utf8(state->text.substr(r.location, r.length)));
        }
      } else if (e->type == espeakEVENT_MARK) {
        bool found = false;
        for (const auto& sync : state->prepared->syncs) {
          if (sync.markName == e->id.name) {
            for (std::size_t w : wordsBefore(*state->prepared, sync.originalIndex, state->next)) {
              const TextRange& r = state->prepared->words[w];
              state->spoken.sequence.push_back(utf8(state->text.substr(r.location, r.length)));
            }
            state->spoken.sequence.push_back("#" + utf8(sync.message));
            found = true;
          }
        }
        if (!found) state->spoken.sequence.push_back(std::string("?") + e->id.name);
      }
    }
    return 0;
  }

  static inline int sampleRate_ = 0;
};

TEST_F(Espeak, EveryWordGetsOneEventInOrder) {
  struct Case {
    const char* voice;
    std::u16string text;
    std::vector<std::string> words;
  } cases[] = {
      {"en", u"Hello world, 1234 and 3.14 ok.", {"Hello", "world", "1234", "and", "3.14", "ok"}},
      {"en", u"12,345th time, 50% off, $5.", {"12,345th", "time", "50", "off", "$", "5"}},
      {"en",
       u"I \U0001F600\U0001F600 you \U0001F44D\U0001F3FD ok",
       {"I", "😀", "😀", "you", "👍🏽", "ok"}},
      {"en", u"<b>bold</b> & that", {"<", "b", ">", "bold", "<", "b", ">", "that"}},
      {"el",
       u"\u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1 \u03BA\u03CC\u03C3\u03BC\u03B5, 25.",
       {"Καλημέρα", "κόσμε", "25"}},
      {"ru",
       u"\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440 1234",
       {"Привет", "мир", "1234"}},
      {"cmn", u"\u4F60\u597D\u4E16\u754C\u3002", {"你好", "世界"}},
      {"en",
       u"Spell [[char LTRL]]abc de[[char NORM]] and [[nmbr LTRL]]1234 56[[nmbr NORM]] ok",
       {"Spell", "abc", "de", "and", "1234", "56", "ok"}},
  };
  for (const Case& c : cases) {
    Spoken s = speak(c.text, c.voice);
    std::vector<std::string> expected = c.words;
    EXPECT_EQ(s.sequence, expected) << utf8(c.text);
    // The sequence alone could hide words that were only flushed at the end; zero here means that
    // the engine's own events released all of them.
    EXPECT_EQ(s.wordsLeft, 0u) << utf8(c.text);
  }
}

TEST_F(Espeak, SyncsArriveInOrderBetweenTheRightWords) {
  Spoken s = speak(
      u"[[sync 1]]One [[sync 0x2A]]two. [[sync 'ABCD']]Three.[[sync \"WXYZ\"]] "
      u"four[[slnc 100; sync 4294967295]] five.[[sync 7]]");
  // The message is the argument as written, without its quotes: 0x2A stays "0x2A" and is not
  // turned into 42. 4294967295 is the largest value of 32 bits.
  EXPECT_EQ(s.sequence, (std::vector<std::string>{"#1", "One", "#0x2A", "two", "#ABCD", "Three",
                                                  "#WXYZ", "four", "#4294967295", "five", "#7"}));
}

// espeak-ng speaks a phrase of its dictionary as one word, with one event at its start: the
// phrase's other words come before the sync after it, as in the text.
TEST_F(Espeak, WordsOfAPhraseComeBeforeTheSyncThatFollowsIt) {
  EXPECT_EQ(speak(u"d\u00E9j\u00E0 vu. [[sync 7]]Done.").sequence,
            (std::vector<std::string>{"déjà", "vu", "#7", "Done"}));
  EXPECT_EQ(speak(u"<speak>A faux pas <mark name='m'/>again.</speak>").sequence,
            (std::vector<std::string>{"A", "faux", "pas", "#m", "again"}));
  EXPECT_EQ(speak(u"tae kwon do [[sync 1]]now").sequence,
            (std::vector<std::string>{"tae", "kwon", "do", "#1", "now"}));
}

TEST_F(Espeak, SsmlMarksArriveOnceWithTheirExactNames) {
  Spoken s = speak(
      u"  <speak>Hello. <mark name='a b'/>World. <mark name=\"c&amp;d\"/>Again.<mark "
      u"name='it&apos;s'/> Pi is 3.14. <mark name=\"\u00E9\"/>Done<mark name='end'/></speak>");
  // Names arrive with their entities decoded, so c&amp;d is reported as "c&d", and a mark directly
  // after a sentence's full stop still comes before the next word.
  EXPECT_EQ(s.sequence,
            (std::vector<std::string>{"Hello", "#a b", "World", "#c&d", "Again", "#it's", "Pi",
                                      "is", "3.14", "#é", "Done", "#end"}));
  EXPECT_EQ(s.wordsLeft, 0u);
}

TEST_F(Espeak, SilenceLengthensBySeconds) {
  // The baseline has a silence command of zero length, so both texts go through the same
  // preparation and differ only in the 500 ms.
  double without = seconds(speak(u"one two [[slnc 0]] three"));
  double with = seconds(speak(u"one two [[slnc 500]] three"));
  EXPECT_NEAR(with - without, 0.5, 0.1);
}

TEST_F(Espeak, RateAndVolumeChangeWhatFollows) {
  const std::u16string words = u"one two three four five six seven eight nine ten";
  // A comment command adds nothing to the speech but makes the baseline go through command
  // handling like the others, so that the measured ratios show only the effect of rate and volume.
  Spoken normal = speak(u"[[cmnt same input form]]" + words);
  Spoken fast = speak(u"[[rate 350]]" + words);
  // A signed value is relative: 175 - 75 gives 100 words a minute, about 1.75 times the duration.
  // The limit of 1.3 leaves room for pauses that do not scale with the rate.
  Spoken slow = speak(u"[[rate -75]]" + words);
  Spoken quiet = speak(u"[[volm 0.5]]" + words);
  // The second command builds on the first: 0.8 - 0.6 leaves 0.2.
  Spoken quieter = speak(u"[[volm 0.8; volm -0.6]]" + words);
  EXPECT_LT(seconds(fast), seconds(normal) * 0.7);
  EXPECT_GT(seconds(slow), seconds(normal) * 1.3);
  EXPECT_NEAR(quiet.rms / normal.rms, 0.5, 0.1);
  EXPECT_NEAR(quieter.rms / normal.rms, 0.2, 0.08);
  // Relative to the settings' own rate, and back to it with rset.
  SpeechSettings fastSettings;
  fastSettings.rateWordsPerMinute = 350;
  // The engine itself is set to 350 here, so 175 must be passed on as half of its rate. Scaling
  // against a fixed 175 would leave the speech twice as fast as the baseline.
  Spoken same = speak(u"[[rate 175]]" + words, "en", fastSettings);
  EXPECT_NEAR(seconds(same), seconds(normal), seconds(normal) * 0.1);
  Spoken reset = speak(u"[[rate 350; volm 0.2; rset 0]]" + words);
  EXPECT_NEAR(seconds(reset), seconds(normal), seconds(normal) * 0.05);
  EXPECT_NEAR(reset.rms / normal.rms, 1.0, 0.05);
}

// Sum of squares of the samples: the energy of a render, which adds up over its sentences.
double energy(const std::vector<short>& audio) {
  double sum = 0;
  for (short v : audio) sum += double(v) * v;
  return sum;
}

TEST_F(Espeak, CommandsTakeEffectWhereTheyStand) {
  // A command before the second part changes the second part as it changes that part alone:
  // after (or before) a full stop, a question or exclamation mark, a line break, a blank line, a
  // comma, and within a sentence.
  const std::u16string first = u"One two three four";
  for (const char16_t* stop : {u". ", u"! ", u"? ", u".\n", u".\n\n", u", ", u" "}) {
    const std::u16string sep(stop);
    const std::u16string then =
        sep == u", " || sep == u" " ? u"five six seven eight." : u"Five six seven eight.";
    for (bool beforeStop : {false, true}) {
      auto with = [&](std::u16string_view command) {
        return beforeStop ? first + std::u16string(command) + sep + then
                          : first + sep + std::u16string(command) + then;
      };
      const std::string where = utf8(sep) + (beforeStop ? " (command before it)" : "");
      const Spoken plain = speak(with(u"[[cmnt]]"));
      const Spoken firstOnly = speak(first + sep + u"[[cmnt]]");
      // Volume: the energy of the second part falls to a hundredth.
      const Spoken quiet = speak(with(u"[[volm 0.1]]"));
      const double secondPart = energy(plain.audio) - energy(firstOnly.audio);
      EXPECT_LT(energy(quiet.audio) - energy(firstOnly.audio), 0.1 * secondPart) << where;
      // Rate: the second part takes as long as it does alone at that rate.
      const Spoken fast = speak(with(u"[[rate 350]]"));
      const double alone =
          seconds(speak(u"[[rate 350]]" + then)) - seconds(speak(u"[[cmnt]]" + then));
      EXPECT_NEAR(seconds(fast) - seconds(plain), alone, 0.25 * std::abs(alone)) << where;
    }
  }
}

TEST_F(Espeak, RateCommandsAreOnTheScaleOfTheRateSetting) {
  const std::u16string words = u"one two three four five six seven. Eight nine ten eleven.";
  for (float rate : {120.0f, 300.0f, 450.0f, 500.0f, 800.0f, 1200.0f, 2000.0f}) {
    SpeechSettings settings;
    settings.rateWordsPerMinute = rate;
    const double set = seconds(speak(u"[[cmnt]]" + words, "en", settings));
    std::string digits = std::to_string(int(rate));
    const double commanded =
        seconds(speak(u"[[rate " + std::u16string(digits.begin(), digits.end()) + u"]]" + words));
    EXPECT_NEAR(commanded, set, 0.03 * set) << rate;
  }
  // After a sentence, a rate is that rate as well, up to 2000: one of 450 or more starts a
  // request of its own there.
  for (const std::u16string first : {u"One two three four. "}) {
    const double firstPart = seconds(speak(u"[[cmnt]]" + first));
    for (float rate : {300.0f, 500.0f, 700.0f, 800.0f, 1200.0f, 2000.0f}) {
      SpeechSettings settings;
      settings.rateWordsPerMinute = rate;
      std::string digits = std::to_string(int(rate));
      const double after = seconds(
          speak(first + u"[[rate " + std::u16string(digits.begin(), digits.end()) + u"]]" + words));
      const double set = seconds(speak(u"[[cmnt]]" + words, "en", settings));
      EXPECT_NEAR(after - firstPart, set, 0.05 * set) << rate;
    }
  }
}

TEST_F(Espeak, SsmlProsodyTakesEffectWhereItStands) {
  const Spoken plain = speak(u"<speak>One two three four. Five six seven eight.</speak>");
  const Spoken firstOnly = speak(u"<speak>One two three four. </speak>");
  const double secondPart = energy(plain.audio) - energy(firstOnly.audio);
  for (const char16_t* element : {u"<prosody volume=\"10%\">", u"<prosody volume=\"x-soft\">"}) {
    const Spoken quiet = speak(u"<speak>One two three four. " + std::u16string(element) +
                               u"Five six seven eight.</prosody></speak>");
    EXPECT_LT(energy(quiet.audio) - energy(firstOnly.audio), 0.35 * secondPart) << utf8(element);
  }
  // The end of an element after a full stop gives the next sentence back its volume.
  const Spoken back = speak(
      u"<speak><prosody volume=\"10%\">One two three four.</prosody> Five six seven "
      u"eight.</speak>");
  const Spoken quietFirst =
      speak(u"<speak><prosody volume=\"10%\">One two three four. </prosody></speak>");
  EXPECT_GT(energy(back.audio) - energy(quietFirst.audio), 0.8 * secondPart);
  // The end of an element changes no word before it: the end of a clause, before punctuation, a
  // sentence or the end of the text, sounds as the end right before the next word.
  const std::pair<const char16_t*, const char16_t*> sameAs[] = {
      {u"<prosody rate=\"50%\">one two three.</prosody>", u"<prosody rate=\"50%\">one two three."},
      {u"<prosody rate=\"50%\">one two three</prosody>", u"<prosody rate=\"50%\">one two three"},
      {u"<prosody rate=\"50%\">one two three</prosody>, four",
       u"<prosody rate=\"50%\">one two three, </prosody>four"},
      {u"<s><prosody rate=\"50%\">One two.</prosody></s><s>Three four.</s>",
       u"<s><prosody rate=\"50%\">One two.</s><s></prosody>Three four.</s>"},
  };
  for (const auto& [document, reference] : sameAs) {
    const double ends = seconds(speak(u"<speak>" + std::u16string(document) + u"</speak>"));
    const double expected = seconds(speak(u"<speak>" + std::u16string(reference) + u"</speak>"));
    EXPECT_NEAR(ends, expected, 0.01 * expected) << utf8(document);
  }
}

TEST_F(Espeak, SsmlValuesAreKeptToWhatTheEngineTakes) {
  const std::u16string nines(2000, u'9');
  struct Case {
    std::u16string document;
    double atMostSeconds;
  };
  const std::vector<Case> cases = {
      {u"<prosody rate=\"" + nines + u"%\">x</prosody>", 2},
      {u"<prosody rate=\"" + nines + u"\">x</prosody>", 2},
      {u"<prosody rate=\"+" + nines + u"%\">x</prosody>", 2},
      {u"<prosody rate=\"-" + nines + u"%\">x</prosody>", 4},
      {u"<prosody rate=\"0." + nines + u"%\">x</prosody>", 4},
      {u"<prosody volume=\"" + nines + u"\">x</prosody>", 2},
      {u"<prosody volume=\"+" + nines + u"dB\">x</prosody>", 2},
      {u"<prosody pitch=\"" + nines + u"%\">x</prosody>", 2},
      {u"<prosody pitch=\"-" + nines + u"Hz\">x</prosody>", 2},
      {u"<prosody range=\"" + nines + u"st\">x</prosody>", 2},
      {u"<prosody rate=\'" + nines + u"%\' volume=\"" + nines + u"\">x</prosody>", 2},
      {u"x <break time=\"" + nines + u"ms\"/> x", 61},
      {u"x <break time=\"" + nines + u"s\"/> x", 61},
  };
  for (const Case& c : cases) {
    const Spoken spoken = speak(u"<speak>" + c.document + u"</speak>");
    EXPECT_LT(seconds(spoken), c.atMostSeconds) << utf8(c.document).substr(0, 40);
    EXPECT_GT(spoken.rms, 0) << utf8(c.document).substr(0, 40);
  }
  // A break is kept to a minute: still a minute of silence.
  EXPECT_GT(seconds(speak(u"<speak>x <break time=\"" + nines + u"ms\"/> x</speak>")), 59);
}

TEST_F(Espeak, PhonemeInputIsSpokenAsPhonemes) {
  // Phoneme words are divided at spaces and map back to the original text, so the sequence shows
  // the phonemes as typed. The duration is compared with ordinary text, since phonemes read out as
  // letters would take much longer.
  Spoken phonemes = speak(u"go [[inpt PHON]]h@l'oU w'3:ld[[inpt TEXT]] now");
  Spoken text = speak(u"go [[cmnt]]hello world now");
  EXPECT_EQ(phonemes.sequence, (std::vector<std::string>{"go", "h@l'oU", "w'3:ld", "now"}));
  EXPECT_NEAR(seconds(phonemes), seconds(text), 0.1);
}

TEST_F(Espeak, EmphasisAndPitchChangeTheSoundNotTheWords) {
  Spoken plain = speak(u"go [[cmnt]]really now");
  Spoken stressed = speak(u"go [[emph +]]really now");
  Spoken high = speak(u"go [[pbas 90; pmod 80]]really now");
  EXPECT_EQ(stressed.sequence, plain.sequence);
  EXPECT_GT(seconds(stressed), seconds(plain));
  EXPECT_EQ(high.sequence, plain.sequence);
  // Only a difference is required: the sample count shows that the pitch commands reached the
  // engine, without fixing how much they change the length.
  EXPECT_NE(high.samples, plain.samples);
}

// Every fault is reported at the begin delimiter of the block that holds the faulty command.
TEST(Commands, ErrorsPointAtTheBlockOfTheCommandAndTheRestIsSpoken) {
  struct Case {
    std::u16string text;
    // Counts UTF-16 units from the start of the text to the opening delimiter of the block, not to
    // the faulty command. In the case with index 33, "emph +" is valid and "char x" fails, yet the
    // error points at the start of their shared block.
    std::uint32_t index;
    std::u16string message;
  } cases[] = {
      {u"a [[xxxx 1]] b", 2, u"unknown command"},
      {u"a [[slnc]] b", 2, u"missing argument"},
      {u"a [[slnc 5 0]] b", 2, u"malformed argument"},
      {u"a [[slnc -5]] b", 2, u"malformed argument"},
      {u"a [[slnc 999999999999999999999999999999]] b", 2, u"value out of range"},
      {u"a [[rate 2001]] b", 2, u"value out of range"},
      {u"a [[rate +]] b", 2, u"malformed argument"},
      {u"a [[volm 1.5]] b", 2, u"value out of range"},
      {u"a [[pbas -60]] b", 2, u"value out of range"},
      {u"a [[sync 0x100000000]] b", 2, u"value out of range"},
      {u"a [[sync 0x]] b", 2, u"malformed argument"},
      {u"a [[sync 'ABC']] b", 2, u"malformed argument"},
      {u"a [[emph *]] b", 2, u"malformed argument"},
      {u"a [[char WIDE]] b", 2, u"malformed argument"},
      {u"a [[rset 1]] b", 2, u"malformed argument"},
      {u"a [[dlim {]] b", 2, u"malformed argument"},
      {u"a [[ ; ]] b", 2, u"missing command"},
      {u"a [[slnc 10; rate 1]] b", 2, u"value out of range"},
      {u"a [[slnc [[10]]]] b", 2, u"malformed argument"},
      {u"a b [[slnc 10", 4, u"unclosed command"},
      {u"a [[inpt PHON]]h\u20ACllo[[inpt TEXT]] b", 2, u"invalid phoneme input"},
      {u"a [[rate 200]] [[inpt PHON; slnc 9]]h\u20AC[[rset]] b", 15, u"invalid phoneme input"},
      {u"a [[sync 1]] [[slnc 10; cmnt x]] [[ emph +; char x]] b", 33, u"malformed argument"},
      {u"a [[dlim { }]]{rate 90; xxxx} b", 14, u"unknown command"},
  };
  for (const Case& c : cases) {
    PreparedText p = prepareText(c.text, {});
    // One fault must give exactly one error. Being an ASSERT, it also protects the access to
    // errors[0] below.
    ASSERT_EQ(p.errors.size(), 1u) << utf8(c.text);
    EXPECT_EQ(p.errors[0].originalIndex, c.index) << utf8(c.text);
    EXPECT_EQ(p.errors[0].message, c.message) << utf8(c.text);
    std::vector<std::string> words = wordTexts(c.text, p);
    ASSERT_GE(words.size(), 2u) << utf8(c.text);
    EXPECT_EQ(words.front(), "a");
    // The words on both sides of the fault survive, so a bad command does not swallow the text
    // after it. In the unclosed case both words stand before the block.
    EXPECT_EQ(words.back(), "b");
  }
}

// A character that extends what stands before it (a combining mark, the half-width sound marks)
// right after a command or a tag joins no word with the command: word ranges lie in the spoken
// text only, increase and never overlap.
// An XML declaration, comments and a document type may stand before <speak>; anything else
// makes the text plain text, read as it is.
TEST(Ssml, ADeclarationAndCommentsMayComeBeforeSpeak) {
  struct Case {
    std::u16string text;
    bool ssml;
  } cases[] = {
      {u"<speak>Hi</speak>", true},
      {u"  \n<speak>Hi</speak>", true},
      {u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<speak version=\"1.0\">Hi</speak>", true},
      {u"<?xml version='1.0'?><!-- a comment --><!DOCTYPE speak><speak>Hi</speak>", true},
      {u"<?xml version='1.0'?> Hi <speak>Hi</speak>", false},
      {u"<?xml version='1.0' <speak>Hi</speak>", false},
      {u"Hi <speak>Hi</speak>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    PreparedText p = prepareText(c.text, {});
    EXPECT_EQ(p.ssml, c.ssml);
    // Plain text cases are left out because their tags are read as text and add words of their
    // own. For SSML, the range must point at "Hi" in the original, past any declaration and
    // comments.
    if (c.ssml) {
      ASSERT_EQ(p.words.size(), 1u);
      EXPECT_EQ(c.text.substr(p.words[0].location, p.words[0].length), u"Hi");
    }
  }
}

TEST(Commands, WordsNeverCoverCommandsOrTags) {
  struct Case {
    std::u16string text;
    std::vector<std::string> words;
  } cases[] = {
      {u"[[inpt PHON]]h[[inpt TEXT]]\uff9f", {"h", "\uff9f"}},
      {u"ab[[slnc 5]]\uff9fc d", {"ab", "\uff9f", "c", "d"}},
      {u"ab [[sync 1]]\u0301\uff9e", {"ab", "\u0301\uff9e"}},
      {u"<speak>a<break/>\uff9fb</speak>", {"a", "\uff9f", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    PreparedText p = prepareText(c.text, {});
    // One flag per UTF-16 unit of the original text, the same unit that word ranges are counted
    // in.
    std::vector<bool> hidden(c.text.size(), false);  // inside a command or a tag
    for (std::size_t at = 0; at < c.text.size(); ++at) {
      std::u16string_view rest = std::u16string_view(c.text).substr(at);
      // Handles only the default delimiters and simple tags, and each one must be closed in the
      // cases above, because the result of find is used without a check for npos. In "ab[[slnc
      // 5]]" the block starts at 2 and the closing brackets are found 8 units on, so close is 10
      // and units 2 to 11 are hidden.
      std::size_t close = rest.starts_with(u"[[")  ? rest.find(u"]]") + 2
                          : rest.starts_with(u"<") ? rest.find(u">") + 1
                                                   : 0;
      for (std::size_t k = 0; k < close; ++k) hidden[at + k] = true;
      // Jumps to the last hidden unit; the loop's own ++at then lands on the first unit after the
      // block.
      if (close > 0) at += close - 1;
    }
    // The end of the previous word. Requiring each start to be at or after it proves both the
    // order and the absence of overlap.
    std::uint32_t end = 0;
    for (const TextRange& w : p.words) {
      EXPECT_GE(w.location, end);
      for (std::uint32_t k = w.location; k < w.location + w.length; ++k) {
        EXPECT_FALSE(hidden[k]) << "word at " << w.location << " length " << w.length;
      }
      end = w.location + w.length;
    }
    std::vector<std::string> expected;
    for (const std::string& w : c.words) expected.push_back(w);
    EXPECT_EQ(wordTexts(c.text, p), expected);
  }
}

// Command names are read in either case. After the first block only {{ }} delimit commands, so
// [[b]] is ordinary text, and dlim without arguments brings the default brackets back in time for
// the last sync.
TEST(Commands, DelimitersCommentsAndCase) {
  std::u16string text =
      u"[[DLIM {{ }}]]a {{ Slnc 10 ; cmnt ]] sync 1 ; }} [[b]] {{dlim}}c [[sync 2]]";
  PreparedText p = prepareText(text, {});
  EXPECT_TRUE(p.errors.empty());
  EXPECT_EQ(wordTexts(text, p), (std::vector<std::string>{"a", "b", "c"}));
  // The comment runs to the next semicolon and takes in "]] sync 1", so only the last sync counts.
  ASSERT_EQ(p.syncs.size(), 1u);
  EXPECT_EQ(p.syncs[0].message, u"2");
  EXPECT_NE(p.input.find("<break time=\"10ms\"/>"), std::string::npos);
  // Two brackets together would open phoneme input in espeak-ng, so brackets that belong to the
  // text are separated by a space.
  EXPECT_NE(p.input.find("[ [b]]"), std::string::npos) << p.input;
}

// Each unit is repeated to at least 1,048,576 UTF-16 units, so preparation that rescans the rest
// of the text for every unit would take far too long to finish.
TEST(Commands, BadInputEndsInTimeWithoutWords) {
  struct Case {
    std::u16string unit;
    std::size_t errorsPerUnit;
  } cases[] = {{u"[[slnc 0]]", 0}, {u"[[x]]", 1}, {u"[[", 0}, {u"]]", 0}, {u"[[sync 1;", 0}};
  for (const Case& c : cases) {
    std::u16string text;
    while (text.size() < (1u << 20)) text += c.unit;
    PreparedText p = prepareText(text, {});
    EXPECT_TRUE(p.words.empty()) << utf8(c.unit);
    // A zero leaves the number of errors unchecked; it does not claim that there are none.
    if (c.errorsPerUnit != 0) {
      // The text is a whole number of units, so the division is exact: one error for each
      // five-unit "[[x]]".
      EXPECT_EQ(p.errors.size(), text.size() / c.unit.size());
    }
    // Even when nothing is spoken, the closing entry must map to the end of the original text.
    EXPECT_EQ(p.inputToOriginal.back(), text.size());
  }
}

}  // namespace
}  // namespace zqv::engine
