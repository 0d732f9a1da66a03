// The SSML document of each message: escaping, pitch, spelling, punctuation, capitals, icons,
// where the speech ends, and any mix of fragments (fed to the request reader too).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Protocol.h"
#include "Ssml.h"

namespace {

using namespace sdzqv;

TEST(Ssml, PlainTextIsEscapedAndNeverHoldsCommands) {
  const Rendering plain;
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
  EXPECT_EQ(speakDocument(MessageKind::kText, "<speak a=\"1\">x<mark name=\"m\"/>y</speak>", r),
            "<speak a=\"1\"><prosody pitch=\"40\" range=\"70\">x<mark name=\"m\"/>y</prosody>"
            "</speak>");

  Rendering spell;
  spell.spelling = true;
  EXPECT_EQ(speakDocument(MessageKind::kText, "<speak> ab <mark name=\"m\"/>cd</speak>", spell),
            "<speak> <say-as interpret-as=\"characters\">ab</say-as> <mark name=\"m\"/>"
            "<say-as interpret-as=\"characters\">cd</say-as></speak>");

  Rendering all;
  all.punctuation = Punctuation::kAll;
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
  EXPECT_EQ(speakDocument(MessageKind::kText, "a@b.", some),
            "<speak>a<say-as interpret-as=\"characters\">@</say-as>b.</speak>");
}

TEST(Ssml, CharactersKeysAndIcons) {
  Rendering r;
  EXPECT_EQ(speakDocument(MessageKind::kChar, "<", r),
            "<speak><say-as interpret-as=\"characters\">&lt;</say-as></speak>");
  EXPECT_EQ(speakDocument(MessageKind::kKey, "control_alt_F1", r), "<speak>control alt F1</speak>");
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
    SCOPED_TRACE(int(c.mode));
    SCOPED_TRACE(c.language);
    Rendering r;
    r.capitalLetters = c.mode;
    r.language = c.language;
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
    std::size_t position;
    std::vector<std::string> marks;
  };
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
  EXPECT_FALSE(isUtf8("\xC3"));
  EXPECT_FALSE(isUtf8("\xED\xA0\x80"));  // a surrogate
}

// Fragments of markup, entities, brackets and broken UTF-8 in random order: every document
// still begins with <speak and ends with what the body's own end is, and nothing reads out of
// bounds (the sanitizer builds run this too).
TEST(Ssml, AnyMixOfFragmentsGivesADocument) {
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
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t count = next() % 12;
    for (std::size_t i = 0; i < count; ++i) text += fragments[next() % fragments.size()];
    Rendering r;
    r.pitch = int(next() % 101);
    r.pitchRange = int(next() % 101);
    r.punctuation = Punctuation(next() % 4);
    r.spelling = next() % 2 == 0;
    r.capitalLetters = CapitalLetters(next() % 4);
    r.language = next() % 2 == 0 ? "en" : "ta";
    for (MessageKind kind :
         {MessageKind::kText, MessageKind::kChar, MessageKind::kKey, MessageKind::kSoundIcon}) {
      const std::string document = speakDocument(kind, text, r);
      ASSERT_TRUE(document.starts_with("<speak")) << text;
      ASSERT_LE(spokenEnd(document).position, document.size()) << text;
    }
    RequestReader reader;
    for (std::size_t i = 0; i < count; ++i) reader.feed(fragments[next() % fragments.size()]);
  }
}

}  // namespace
