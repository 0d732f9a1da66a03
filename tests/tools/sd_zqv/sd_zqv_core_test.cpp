// The parts of sd_zqv that need no plug-in: reading the protocol's lines, the settings and their
// mapping, the choice of a voice and the SSML document of each message.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "Protocol.h"
#include "Settings.h"
#include "Ssml.h"
#include "Voices.h"

namespace {

using namespace sdzqv;
using Kind = Request::Kind;

// Feeds lines and collects the acknowledgements and the requests.
struct Fed {
  // Holds only the replies that were not empty, in the order the lines gave them, so a line the
  // reader answers with silence leaves no trace here.
  std::vector<std::string> replies;
  // Copies of the finished requests, kept apart from the replies; the order between a reply and a
  // request is therefore not recorded.
  std::vector<Request> requests;
};
// One reader takes all the lines of a call, because a block opened by SET or SPEAK runs on over
// later lines until a lone dot. Each call starts with a new reader, so no open block reaches the
// next case.
Fed feedAll(const std::vector<std::string>& lines) {
  RequestReader reader;
  Fed fed;
  for (const std::string& line : lines) {
    RequestReader::Step step = reader.feed(line);
    // A step can bring a reply, a request, both or neither, so the two are looked at separately.
    if (!step.reply.empty()) fed.replies.push_back(step.reply);
    if (step.request) fed.requests.push_back(*step.request);
  }
  return fed;
}

TEST(RequestReader, CommandsAndTheirBlocks) {
  const Fed fed = feedAll({"INIT", "SET", "rate=20", "language=en-US", ".", "SPEAK", "<speak>One",
                           "..", "..two</speak>", ".", "STOP", "LIST VOICES en GB", "QUIT"});
  // Thirteen lines give just two replies, one for each command that opens a block. The dot that
  // closes a block completes the request but brings no reply from the reader.
  EXPECT_EQ(fed.replies, (std::vector<std::string>{kReceivingSettings, kReceivingMessage}));
  // An ASSERT, since the lines below index the requests and must not run when one is absent.
  ASSERT_EQ(fed.requests.size(), 6u);
  EXPECT_EQ(fed.requests[0].kind, Kind::kInit);
  EXPECT_EQ(fed.requests[1].kind, Kind::kSet);
  // Parameters stay a list in the order they were sent, not a map sorted by name.
  EXPECT_EQ(fed.requests[1].parameters, (std::vector<std::pair<std::string, std::string>>{
                                            {"rate", "20"}, {"language", "en-US"}}));
  EXPECT_FALSE(fed.requests[1].badSyntax);
  // A data line that begins with a dot came with one more.
  EXPECT_EQ(fed.requests[2].kind, Kind::kSpeak);
  // The data lines are joined by a newline with none after the last. The line ".." becomes "." and
  // "..two" becomes ".two", while the single dot after them ends the block and is not part of the
  // data.
  EXPECT_EQ(fed.requests[2].data, "<speak>One\n.\n.two</speak>");
  // Counts the lines, not the newlines between them: three lines, two newlines.
  EXPECT_EQ(fed.requests[2].dataLines, 3u);
  EXPECT_EQ(fed.requests[3].kind, Kind::kStop);
  EXPECT_EQ(fed.requests[4].kind, Kind::kListVoices);
  // What follows LIST VOICES is split at the blanks into separate arguments.
  EXPECT_EQ(fed.requests[4].arguments, (std::vector<std::string>{"en", "GB"}));
  EXPECT_EQ(fed.requests[5].kind, Kind::kQuit);
}

TEST(RequestReader, WhatIsNotACommand) {
  // Commands match exactly: small letters, a blank before or after, half of a two-word command and
  // a longer word are all refused. Each line goes to a new reader, so the empty one is read as a
  // command and not as data of a block.
  for (const char* line : {"", "speak", "SPEAK ", "LIST", "LIST VOICESX", "HELLO", " INIT"}) {
    SCOPED_TRACE(line);
    const Fed fed = feedAll({line});
    EXPECT_EQ(fed.replies, std::vector<std::string>{kUnknownCommand});
    EXPECT_TRUE(fed.requests.empty());
  }
}

TEST(RequestReader, ParameterLinesWithoutNameOrValueAreBadSyntax) {
  for (const char* line : {"rate", "=5", "rate=", ""}) {
    SCOPED_TRACE(line);
    // The faulty line comes first and a good one follows, which shows that the reader carries on
    // to the dot instead of giving up the block.
    const Fed fed = feedAll({"SET", line, "pitch=3", "."});
    ASSERT_EQ(fed.requests.size(), 1u);
    EXPECT_TRUE(fed.requests[0].badSyntax);
    // The good line after the faulty one is still kept, so a caller has to look at badSyntax and
    // not at whether there are parameters.
    EXPECT_EQ(fed.requests[0].parameters.back().first, "pitch");
  }
  // A value may hold "=".
  const Fed fed = feedAll({"SET", "synthesis_voice=a=b", "."});
  // The line is split at its first "=" only: the name is synthesis_voice and the value "a=b".
  EXPECT_EQ(fed.requests.at(0).parameters.at(0).second, "a=b");
}

TEST(Settings, ValuesAndWhatIsRefused) {
  struct Case {
    const char* name;
    const char* value;
    SetOutcome outcome;
  };
  // A whole number outside the range counts as applied, while a value that is no whole number is
  // refused, "1.5" included. A name that is not known is ignored, which is a different outcome
  // from a bad value. Voice types are accepted in capitals too.
  const Case cases[] = {
      {"rate", "-100", SetOutcome::kApplied},
      {"rate", "+30", SetOutcome::kApplied},
      {"rate", "250", SetOutcome::kApplied},
      {"rate", "fast", SetOutcome::kBadValue},
      {"rate", "", SetOutcome::kBadValue},
      {"rate", "1.5", SetOutcome::kBadValue},
      {"pitch", "-10", SetOutcome::kApplied},
      {"volume", "x", SetOutcome::kBadValue},
      {"punctuation_mode", "all", SetOutcome::kApplied},
      {"punctuation_mode", "loud", SetOutcome::kBadValue},
      {"spelling_mode", "on", SetOutcome::kApplied},
      {"spelling_mode", "yes", SetOutcome::kBadValue},
      {"cap_let_recogn", "spell", SetOutcome::kApplied},
      {"cap_let_recogn", "pitch", SetOutcome::kApplied},
      {"cap_let_recogn", "shout", SetOutcome::kBadValue},
      {"voice", "FEMALE2", SetOutcome::kApplied},
      {"voice", "robot", SetOutcome::kBadValue},
      {"language", "NULL", SetOutcome::kApplied},
      {"synthesis_voice", "Any", SetOutcome::kApplied},
      {"symbols", "x", SetOutcome::kIgnored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // New parameters for each row, so no outcome depends on the rows before it.
    SpeechParameters p;
    EXPECT_EQ(applyParameter(p, c.name, c.value), c.outcome);
  }
  SpeechParameters p;
  applyParameter(p, "rate", "250");
  // The 250 was accepted above but is stored as 100, the top of the range.
  EXPECT_EQ(p.rate, 100);
  applyParameter(p, "voice", "FEMALE2");
  // Stored in small letters, so later comparisons need not care how the client wrote it.
  EXPECT_EQ(p.voiceType, "female2");
  applyParameter(p, "language", "fr");
  applyParameter(p, "language", "NULL");
  // NULL takes back the "fr" set just before; it is not stored as the name of a language.
  EXPECT_EQ(p.language, "");
}

TEST(Settings, MappingOntoTheSynthesizer) {
  // The rate runs along two straight lines that meet at 0: from slowest to normal below it, from
  // normal to fastest above it. With these defaults the normal rate is the third argument.
  const RateRange defaults;
  EXPECT_DOUBLE_EQ(wordsPerMinute(0, defaults, 175), 175);
  EXPECT_DOUBLE_EQ(wordsPerMinute(-100, defaults, 175), 80);
  EXPECT_DOUBLE_EQ(wordsPerMinute(100, defaults, 175), 450);
  // Halfway from 80 to 180 is 130; halfway from 180 to 450, in the next line, is 315. The two
  // halves have different slopes, so one formula over the whole range would miss these values.
  EXPECT_DOUBLE_EQ(wordsPerMinute(-50, defaults, 180), 130);
  EXPECT_DOUBLE_EQ(wordsPerMinute(50, defaults, 180), 315);
  EXPECT_DOUBLE_EQ(wordsPerMinute(100, RateRange{100, 200, 900}, 175), 900);
  // A normal rate given in the range wins over the third argument: 200, not 175.
  EXPECT_DOUBLE_EQ(wordsPerMinute(0, RateRange{100, 200, 900}, 175), 200);
  EXPECT_DOUBLE_EQ(volumeFraction(100), 1.0);
  // The volume maps linearly, (v + 100) / 200, so the protocol's middle value 0 is half volume and
  // not full.
  EXPECT_DOUBLE_EQ(volumeFraction(0), 0.5);
  EXPECT_DOUBLE_EQ(volumeFraction(-100), 0.0);
  EXPECT_EQ(enginePitch(0), 50);
  EXPECT_EQ(enginePitch(-100), 0);
  EXPECT_EQ(enginePitch(100), 100);
  // The pitch maps as (p + 100) / 2: -10 gives 90 / 2 = 45.
  EXPECT_EQ(enginePitch(-10), 45);
  // A child's voice is its gender's voice raised, within the engine's range.
  for (const auto& [type, pitch, expected] :
       std::vector<std::tuple<std::string, int, int>>{{"male1", 0, 50},
                                                      {"female3", 0, 50},
                                                      {"child_male", 0, 100},
                                                      {"child_female", 0, 75},
                                                      {"child_female", 60, 100},
                                                      {"child_male", -100, 50}}) {
    SCOPED_TRACE(type + " " + std::to_string(pitch));
    SpeechParameters p;
    p.voiceType = type;
    p.pitch = pitch;
    // The expected values fit a raise of 50 for child_male and 25 for child_female after the
    // mapping to 0..100. A child_female at 60 would be 80 + 25 = 105 and is held at 100; a
    // child_male at -100 is 0 + 50 = 50.
    EXPECT_EQ(renderingFor(p).pitch, expected);
  }
}

TEST(Settings, ModuleConfigurationFile) {
  std::vector<std::string> problems;
  // One text covers the layouts that are accepted: comment lines and empty lines, a comment after
  // a value, blanks before a name, a tab as separator and a carriage return at the end of a line.
  // The settings may come in any order, here the fastest rate first.
  ModuleConfig config = readModuleConfig(
      "# comment\n\nZqvMaxRate 900   # faster\n  ZqvMinRate\t100\r\nZqvNormalRate 180\n",
      &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_DOUBLE_EQ(config.rates.slowest, 100);
  EXPECT_DOUBLE_EQ(config.rates.normal, 180);
  EXPECT_DOUBLE_EQ(config.rates.fastest, 900);

  struct Case {
    const char* text;
    const char* problem;
  };
  // A rate outside 80 to 2000 is refused and not clamped, unlike the rate a client sets. A second
  // word after the value spoils the whole line. In the last row 500 and 300 are each within the
  // limits; only together are they wrong, so that message names no line.
  const Case cases[] = {
      {"Debug 1", "line 1: unknown setting Debug"},
      {"ZqvMaxRate fast", "line 1: ZqvMaxRate takes words per minute from 80 to 2000"},
      {"ZqvMaxRate 5000", "line 1: ZqvMaxRate takes words per minute from 80 to 2000"},
      {"ZqvMaxRate", "line 1: ZqvMaxRate takes words per minute from 80 to 2000"},
      {"ZqvMaxRate 300 400", "line 1: ZqvMaxRate takes words per minute from 80 to 2000"},
      {"ZqvMinRate 500\nZqvMaxRate 300",
       "ZqvMinRate, ZqvNormalRate and ZqvMaxRate are not in order; ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The list is shared by all rows, so it is emptied first; otherwise a message from the row
    // before could be counted here.
    problems.clear();
    config = readModuleConfig(c.text, &problems);
    EXPECT_EQ(problems, std::vector<std::string>{c.problem});
    // A refused setting leaves the defaults 80 and 450. In the row with the wrong order both
    // values are dropped, not only the one that came last.
    EXPECT_DOUBLE_EQ(config.rates.slowest, 80);
    EXPECT_DOUBLE_EQ(config.rates.fastest, 450);
  }
}

VoiceTable sampleVoices() {
  const std::string p = "org.zqv.speech.voice.";
  const std::string m = "VoiceGenderMale", f = kGenderFemale;
  return VoiceTable(
      {
          {p + "de", "German", "de", m},
          {p + "de.female", "German Female", "de", f},
          {p + "en", "English (Great Britain)", "en-GB", m},
          {p + "en.female", "English (Great Britain) Female", "en-GB", f},
          {p + "en-us", "English (America)", "en-US", m},
          {p + "en-us.female", "English (America) Female", "en-US", f},
          {p + "fr-be", "French (Belgium)", "fr-BE", m},
          {p + "fr-be.female", "French (Belgium) Female", "fr-BE", f},
      },
      p + "en-us");
}

TEST(Voices, ListLines) {
  const VoiceTable voices = sampleVoices();
  const auto all = voices.listLines();
  // An ASSERT, because the next two lines index into the list.
  ASSERT_EQ(all.size(), 8u);
  // The fields are name, language and variant, separated by tabs. A voice that is not female has
  // "none" as its variant.
  EXPECT_EQ(all[4], "200-English (America)\ten-US\tnone");
  EXPECT_EQ(all[5], "200-English (America) Female\ten-US\tfemale");
  // A language without a region takes in all its regions: two voices for en-GB and two for en-US.
  EXPECT_EQ(voices.listLines("en").size(), 4u);
  // With a region the list narrows to that one, and case does not matter: "en-us" finds the tag
  // en-US.
  EXPECT_EQ(voices.listLines("en-us").size(), 2u);
  // An underscore counts as a dash, and the second argument filters by the variant field.
  EXPECT_EQ(voices.listLines("en_US", "female"),
            std::vector<std::string>{"200-English (America) Female\ten-US\tfemale"});
  // An unknown language gives an empty list; only the choice of a voice falls back to the default.
  EXPECT_TRUE(voices.listLines("xx").empty());
}

TEST(Voices, Choice) {
  struct Case {
    const char* synthesisVoice;
    const char* language;
    const char* voiceType;
    const char* chosen;  // short name
  };
  // The order of precedence is a known voice name, then the language, then the default voice. The
  // voice type picks a variant only when no name decided: "german female" stays female with male1,
  // and "de" stays as it is with female1. Type 1 and the child types use the plain or the female
  // voice, while higher numbers add a suffix such as +f2.
  const Case cases[] = {
      {"", "", "male1", "en-us"},            // the default voice
      {"", "", "female1", "en-us.female"},   // its female variant
      {"", "en-US", "male1", "en-us"},       // the exact tag
      {"", "en-us", "female2", "en-us+f2"},  // the engine's variants of the voice
      {"", "en-us", "male3", "en-us+m3"},
      {"", "de", "child_male", "de"},
      {"", "en-GB", "male1", "en"},                      // a tag that is not a family's name
      {"", "en", "female1", "en.female"},                // the family named like the language
      {"", "fr", "male1", "fr-be"},                      // the first of that language
      {"", "fr-CA", "child_female", "fr-be.female"},     // no such region: the language
      {"", "xx", "male1", "en-us"},                      // unknown: the default
      {"german female", "en-US", "male1", "de.female"},  // a name wins, in any case
      {"de", "en-US", "female1", "de"},                  // so does a short name
      {"no such voice", "de", "male1", "de"},            // an unknown name: the language
  };
  const VoiceTable voices = sampleVoices();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.synthesisVoice) + " / " + c.language + " / " + c.voiceType);
    SpeechParameters p;
    p.synthesisVoice = c.synthesisVoice;
    p.language = c.language;
    p.voiceType = c.voiceType;
    // The result is an optional, so a choice that finds nothing fails the comparison here instead
    // of throwing.
    EXPECT_EQ(voices.choose(p), std::string("org.zqv.speech.voice.") + c.chosen);
  }
  // Without voices there is no default to fall back to, and the result is empty rather than an
  // empty name.
  EXPECT_EQ(VoiceTable().choose(SpeechParameters()), std::nullopt);
}

TEST(Ssml, PlainTextIsEscapedAndNeverHoldsCommands) {
  // A Rendering left at its defaults adds no elements of its own, so the documents below show only
  // the escaping and the wrapping.
  const Rendering plain;
  // Text without a speak element is wrapped in one, and its markup characters become entities. The
  // double brackets pass through as they are.
  EXPECT_EQ(speakDocument(MessageKind::kText, "a [[sync 1]] <b> & \"c\"", plain),
            "<speak>a [[sync 1]] &lt;b&gt; &amp; &quot;c&quot;</speak>");
  // A document keeps its markup; what stands before its <speak> element is dropped.
  const std::string doc = "<speak>One.<mark name=\"__spd_0\"/> [[rate 300]]Two</speak>";
  EXPECT_EQ(speakDocument(MessageKind::kText, doc, plain), doc);
  EXPECT_EQ(
      speakDocument(MessageKind::kText,
                    "<?xml version=\"1.0\"?>\n<!-- c --><speak version=\"1.0\">x</speak>", plain),
      "<speak version=\"1.0\">x</speak>");
  // Text that only looks like markup is text.
  EXPECT_EQ(speakDocument(MessageKind::kText, "<speaker>x", plain),
            "<speak>&lt;speaker&gt;x</speak>");
}

TEST(Ssml, PitchSpellingAndPunctuation) {
  Rendering r;
  r.pitch = 40;
  r.pitchRange = 70;
  // The prosody element goes inside the speak element and around the whole body, so the speak tag
  // keeps its attributes and the mark its place.
  EXPECT_EQ(speakDocument(MessageKind::kText, "<speak a=\"1\">x<mark name=\"m\"/>y</speak>", r),
            "<speak a=\"1\"><prosody pitch=\"40\" range=\"70\">x<mark name=\"m\"/>y</prosody>"
            "</speak>");

  Rendering spell;
  spell.spelling = true;
  // Each run of text gets its own say-as element, which closes before the mark and opens again
  // after it. Blanks around the run stay outside.
  EXPECT_EQ(speakDocument(MessageKind::kText, "<speak> ab <mark name=\"m\"/>cd</speak>", spell),
            "<speak> <say-as interpret-as=\"characters\">ab</say-as> <mark name=\"m\"/>"
            "<say-as interpret-as=\"characters\">cd</say-as></speak>");

  Rendering all;
  all.punctuation = Punctuation::kAll;
  // An entity is judged by the character it stands for and written back unchanged: &amp; is
  // punctuation and gets wrapped, &#233; is a letter and does not.
  EXPECT_EQ(speakDocument(MessageKind::kText, "<speak>a, b &amp; c&#233;</speak>", all),
            "<speak>a<say-as interpret-as=\"characters\">,</say-as> b "
            "<say-as interpret-as=\"characters\">&amp;</say-as> c&#233;</speak>");
  // What a say-as element already reads is left alone.
  EXPECT_EQ(speakDocument(MessageKind::kText,
                          "<speak><say-as interpret-as=\"date\">1.2.</say-as>!</speak>", all),
            "<speak><say-as interpret-as=\"date\">1.2.</say-as>"
            "<say-as interpret-as=\"characters\">!</say-as></speak>");
  Rendering some;
  some.punctuation = Punctuation::kSome;
  some.punctuationSome = "@";
  // Only the characters listed in punctuationSome are read out, so the full stop stays plain text.
  EXPECT_EQ(speakDocument(MessageKind::kText, "a@b.", some),
            "<speak>a<say-as interpret-as=\"characters\">@</say-as>b.</speak>");
}

TEST(Ssml, CharactersKeysAndIcons) {
  Rendering r;
  EXPECT_EQ(speakDocument(MessageKind::kChar, "<", r),
            "<speak><say-as interpret-as=\"characters\">&lt;</say-as></speak>");
  // A key's name is split at the underscores. Parts longer than one character, F1 among them, are
  // read as words.
  EXPECT_EQ(speakDocument(MessageKind::kKey, "control_alt_F1", r), "<speak>control alt F1</speak>");
  // A part of a single character is read as a character, so that "a" is heard as the letter and
  // not as a word.
  EXPECT_EQ(speakDocument(MessageKind::kKey, "shift_a", r),
            "<speak>shift <say-as interpret-as=\"characters\">a</say-as></speak>");
  EXPECT_EQ(speakDocument(MessageKind::kKey, "double-quote", r), "<speak>double quote</speak>");
  EXPECT_EQ(speakDocument(MessageKind::kSoundIcon, "message_new", r), "<speak>message new</speak>");
}

// Each way of telling capitals does what its name says, for a character and in text: none
// leaves them alone, spell says the word for capital (for a character, the engine's own name of
// the capital letter), icon the sound icon for capitals (read out by its name, as every icon),
// pitch speaks them higher.
TEST(Ssml, CapitalLetters) {
  const std::string spelled = "<say-as interpret-as=\"characters\">";
  struct Case {
    CapitalLetters mode;
    std::string language;
    std::string capitalCharacter;  // "É"
    std::string text;              // "Hello World NASA, ok." and an SSML document
    std::string ssml;
  };
  // A word gets one mark however many capitals it has, as NASA shows. The mark named "Hi" stays
  // untouched, because only text between tags is examined. The icon's word is "capital" even for
  // German, while spelling uses the word of the language.
  const Case cases[] = {
      {CapitalLetters::kNone, "en", "<speak>" + spelled + "\xC3\x89</say-as></speak>",
       "<speak>Hello World NASA, ok.</speak>", "<speak>say <mark name=\"Hi\"/>Hi</speak>"},
      {CapitalLetters::kSpell, "en-US",
       "<speak><say-as interpret-as=\"tts:char\">\xC3\x89</say-as></speak>",
       "<speak>capital Hello capital World capital NASA, ok.</speak>",
       "<speak>say <mark name=\"Hi\"/>capital Hi</speak>"},
      {CapitalLetters::kSpell, "de",
       "<speak><say-as interpret-as=\"tts:char\">\xC3\x89</say-as></speak>",
       "<speak>gro\xC3\x9F Hello gro\xC3\x9F World gro\xC3\x9F NASA, ok.</speak>",
       "<speak>say <mark name=\"Hi\"/>gro\xC3\x9F Hi</speak>"},
      // A language whose word the module does not know: heard higher.
      {CapitalLetters::kSpell, "ta",
       "<speak><say-as interpret-as=\"tts:char\">\xC3\x89</say-as></speak>",
       "<speak><prosody pitch=\"80\">Hello</prosody> <prosody pitch=\"80\">World</prosody> "
       "<prosody pitch=\"80\">NASA</prosody>, ok.</speak>",
       "<speak>say <mark name=\"Hi\"/><prosody pitch=\"80\">Hi</prosody></speak>"},
      {CapitalLetters::kIcon, "de", "<speak>capital " + spelled + "\xC3\x89</say-as></speak>",
       "<speak>capital Hello capital World capital NASA, ok.</speak>",
       "<speak>say <mark name=\"Hi\"/>capital Hi</speak>"},
      {CapitalLetters::kPitch, "en",
       "<speak><prosody pitch=\"80\">" + spelled + "\xC3\x89</say-as></prosody></speak>",
       "<speak><prosody pitch=\"80\">Hello</prosody> <prosody pitch=\"80\">World</prosody> "
       "<prosody pitch=\"80\">NASA</prosody>, ok.</speak>",
       "<speak>say <mark name=\"Hi\"/><prosody pitch=\"80\">Hi</prosody></speak>"},
  };
  for (const Case& c : cases) {
    // Several rows share the mode kSpell, so the trace needs both the mode's number and the
    // language to tell which row failed.
    SCOPED_TRACE(int(c.mode));
    SCOPED_TRACE(c.language);
    Rendering r;
    r.capitalLetters = c.mode;
    r.language = c.language;
    // One letter of two bytes: capitals have to be found by character, not by byte, and not only
    // in ASCII.
    EXPECT_EQ(speakDocument(MessageKind::kChar, "\xC3\x89", r), c.capitalCharacter);
    // A small letter is never marked.
    EXPECT_EQ(speakDocument(MessageKind::kChar, "e", r),
              "<speak>" + spelled + "e</say-as></speak>");
    EXPECT_EQ(speakDocument(MessageKind::kText, "Hello World NASA, ok.", r), c.text);
    EXPECT_EQ(speakDocument(MessageKind::kText, "<speak>say <mark name=\"Hi\"/>Hi</speak>", r),
              c.ssml);
  }
  // With punctuation read out too, and inside say-as left alone.
  Rendering r;
  r.capitalLetters = CapitalLetters::kSpell;
  r.punctuation = Punctuation::kAll;
  // Punctuation divides words even without blanks, so A and B are each marked. No blank is added
  // between the closing say-as tag and the next "capital".
  EXPECT_EQ(speakDocument(MessageKind::kText, "A&B", r),
            "<speak>capital A" + spelled + "&amp;</say-as>capital B</speak>");
  EXPECT_EQ(speakDocument(
                MessageKind::kText,
                "<speak><say-as interpret-as=\"date\">Mar</say-as> \xC3\x89t\xC3\xA9</speak>", r),
            "<speak><say-as interpret-as=\"date\">Mar</say-as> capital \xC3\x89t\xC3\xA9</speak>");
}

TEST(Ssml, WhereTheSpeechOfADocumentEnds) {
  struct Case {
    std::string document;
    // Counted from the start of the whole document, tags included, in UTF-16 units, up to just
    // after the last character that is heard.
    std::size_t position;
    // The names of the marks behind that position, in document order and with their entities
    // decoded.
    std::vector<std::string> marks;
  };
  // In the first row the tag takes 7 units and "Second button" 13, so the speech ends at 20,
  // before the silent full stop. In the fifth row the emoji takes 7 and 8, the blank 9 and the
  // letter 10, which gives 11; the bracket and the quotation mark after it are silent. With
  // nothing to hear the position is 0 and each mark counts as after it.
  const Case cases[] = {
      {"<speak>Second button.</speak>", 20, {}},
      {"<speak>One. Two!<mark name=\"__spd_1\"/> </speak>", 15, {"__spd_1"}},
      {"<speak>Hi<mark name='a&amp;b'/><break time=\"1s\"/><mark name=\"c\"/>.</speak>",
       9,
       {"a&b", "c"}},
      // Punctuation read out is heard; a character beyond the BMP counts two.
      {"<speak>x <say-as interpret-as=\"characters\">.</say-as></speak>", 44, {}},
      {"<speak>\xF0\x9F\x98\x80 \xC3\xA9 (\xC2\xBB</speak>", 11, {}},
      {"<speak> <mark name=\"m\"/> </speak>", 0, {"m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const SpokenEnd end = spokenEnd(c.document);
    EXPECT_EQ(end.position, c.position);
    EXPECT_EQ(end.marksAfter, c.marks);
  }
}

TEST(Ssml, Utf8) {
  EXPECT_TRUE(isUtf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(isUtf8("\xFF"));
  // A lead byte whose second byte is missing at the end of the text.
  EXPECT_FALSE(isUtf8("\xC3"));
  EXPECT_FALSE(isUtf8("\xED\xA0\x80"));  // a surrogate
}

// Fragments of markup, entities, brackets and broken UTF-8 in random order: every document
// still begins with <speak and ends with what the body's own end is, and nothing reads out of
// bounds (the sanitizer builds run this too).
TEST(Ssml, AnyMixOfFragmentsGivesADocument) {
  // The pieces are cut so that they can join into something new: \xC3 followed by \xA9 is a valid
  // letter, while either alone is broken UTF-8, and a "<" can open a tag that nothing closes.
  const std::vector<std::string> fragments = {"<speak>",
                                              "</speak>",
                                              "<speak/>",
                                              "<mark name=\"a\"/>",
                                              "<say-as interpret-as=\"x\">",
                                              "</say-as>",
                                              "<",
                                              ">",
                                              "&",
                                              "&amp;",
                                              "&#33;",
                                              "&#x;",
                                              "&#99999999;",
                                              "[[",
                                              "]]",
                                              "\"",
                                              "'",
                                              "<!--",
                                              "-->",
                                              "<?xml",
                                              "?>",
                                              "word",
                                              " ",
                                              "\n",
                                              ".",
                                              ",",
                                              "\xC3",
                                              "\xA9",
                                              "\xF0\x9F",
                                              "\0"};
  // A fixed seed gives the same texts in every run, so a failure can be repeated. Adding or
  // removing a call of next() changes all the values drawn after it.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // The unsigned arithmetic wraps at 32 bits, which is well defined and serves as the modulus.
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly. With an odd factor and an odd increment the
    // lowest one simply alternates, so next() % 2 would be no random choice without the shift.
    return seed >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // From 0 to 11 fragments, so an empty message is tried as well.
    const std::size_t count = next() % 12;
    for (std::size_t i = 0; i < count; ++i) text += fragments[next() % fragments.size()];
    Rendering r;
    r.pitch = int(next() % 101);
    r.pitchRange = int(next() % 101);
    r.punctuation = Punctuation(next() % 4);
    r.spelling = next() % 2 == 0;
    r.capitalLetters = CapitalLetters(next() % 4);
    // One language with a known word for capital and one without, so that spelling capitals takes
    // both of its ways.
    r.language = next() % 2 == 0 ? "en" : "ta";
    for (MessageKind kind :
         {MessageKind::kText, MessageKind::kChar, MessageKind::kKey, MessageKind::kSoundIcon}) {
      const std::string document = speakDocument(kind, text, r);
      // Compared without the closing ">", because a speak tag taken from the text may carry
      // attributes.
      ASSERT_TRUE(document.starts_with("<speak")) << text;
      // The position is in UTF-16 units and the size in bytes. No UTF-8 character has more units
      // than bytes, so the size is an upper bound without any conversion.
      ASSERT_LE(spokenEnd(document).position, document.size()) << text;
    }
    RequestReader reader;
    // These fragments are drawn anew and are not those of the text above. The steps are not
    // compared with anything; the point is that the reader copes with such lines, even one that
    // holds a newline.
    for (std::size_t i = 0; i < count; ++i) reader.feed(fragments[next() % fragments.size()]);
  }
}

}  // namespace
