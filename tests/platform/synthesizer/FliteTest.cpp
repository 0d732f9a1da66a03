// flite's voices beside espeak-ng's: listed, named by their short forms, and speaking through
// the same text preparation, with word events that slice the host's text, marks in their
// places, the same samples every time, and faults of a flite worker contained.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SpeechTestSupport.h"
#include "zqv/testing/platform_testing.h"

namespace speechtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSlt = "org.zqv.speech.voice.slt";

// What a render of `text` gave: its events and samples.
struct Rendered {
  std::vector<Event> events;
  std::vector<std::int16_t> samples;
  int sampleRate = 0;
  bool finished = false;
  std::vector<Event> of(Event::Kind kind) const {
    std::vector<Event> out;
    for (const Event& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
};

Rendered render(const std::string& text, const char* voice = kSlt,
                const std::string& name = "flite") {
  PoolScope pool;
  Synth synth(voice);
  Rendered out;
  const fs::path path = tempFolder(name) / "speech.wav";
  if (!synth.render(text, path) || !synth.waitForFinish(120)) return out;
  out.events = synth.recorder().events;
  out.finished = out.events.back().finished;
  out.samples = readSamples(path);
  out.sampleRate = readAudio(path).sampleRate;
  return out;
}

// The words reported, each checked against the text it slices.
std::vector<std::u16string> checkedWords(const Rendered& r, const std::string& text) {
  const std::u16string host = utf16(text);
  std::vector<std::u16string> words;
  std::uint32_t end = 0;
  for (const Event& e : r.of(Event::kWord)) {
    EXPECT_LE(e.location + e.length, host.size()) << utf8(e.text);
    EXPECT_GE(e.location, end) << "words out of order or overlapping: " << utf8(e.text);
    EXPECT_EQ(host.substr(e.location, e.length), e.text);
    end = e.location + e.length;
    words.push_back(e.text);
  }
  return words;
}

TEST(FliteVoices, AreListedWithTheirEngineAndNamedByShortForms) {
  PoolScope pool;
  id voices = send<id>(zqv::rt::lookUpClass("NSSpeechSynthesizer"), sel("availableVoices"));
  std::vector<std::string> identifiers;
  const auto count = send<unsigned long>(voices, sel("count"));
  for (unsigned long i = 0; i < count; ++i) {
    identifiers.push_back(zqv::rt::toUTF8(send<id>(voices, sel("objectAtIndex:"), i)));
  }
  for (const char* leaf : {"kal16", "awb", "rms", "slt"}) {
    EXPECT_NE(std::find(identifiers.begin(), identifiers.end(),
                        std::string("org.zqv.speech.voice.") + leaf),
              identifiers.end())
        << leaf;
  }
  // The short form names the voice wherever a voice is named.
  Synth synth("slt");
  id voice = send<id>(synth.object(), sel("voice"));
  EXPECT_EQ(zqv::rt::toUTF8(voice), kSlt);
}

// Every word of the text once, in order, each range slicing the host's text: the same words
// as an espeak-ng voice reports for it.
TEST(FliteVoices, WordEventsSliceTheHostsText) {
  const char* texts[] = {
      "Hello, world! How are you?",
      "Dr. Smith paid $12.50 in 2024.",
      "She said \"yes\" and left",
      "A token at the very end",
      "The caf\xc3\xa9 served cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
      "e to Zo\xc3\xab.",
      "Stra\xc3\x9f"
      "e und \xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 are names.",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Rendered flite = render(text);
    ASSERT_TRUE(flite.finished);
    const Rendered espeak = render(text, "org.zqv.speech.voice.en-us", "espeak");
    EXPECT_EQ(checkedWords(flite, text), checkedWords(espeak, text));
    EXPECT_GT(flite.samples.size(), 22050u / 2);
  }
}

TEST(FliteVoices, SpeakAloudWithTheirWordsAndPhonemes) {
  PoolScope pool;
  Synth synth("kal16");
  ASSERT_TRUE(synth.speak("Aloud, the words come as they are heard."));
  ASSERT_TRUE(synth.waitForFinish());
  EXPECT_TRUE(synth.recorder().events.back().finished);
  EXPECT_EQ(synth.recorder().words(),
            (std::vector<std::u16string>{u"Aloud", u"the", u"words", u"come", u"as", u"they",
                                         u"are", u"heard"}));
  EXPECT_GT(synth.recorder().of(Event::kPhoneme).size(), 20u);
}

TEST(FliteVoices, SyncMarksComeInOrderWithTheWords) {
  const std::string text = "One two [[sync 0x1]] three four. [[sync 0x2]]Five six.";
  const Rendered r = render(text);
  ASSERT_TRUE(r.finished);
  std::vector<std::string> order;
  for (const Event& e : r.events) {
    if (e.kind == Event::kWord) order.push_back(utf8(e.text));
    if (e.kind == Event::kSync) order.push_back("sync");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"One", "two", "sync", "three", "four", "sync", "Five",
                                             "six"}));
}

// An SSML document with the elements espeak-ng's voices take: read by the platform, never by
// flite, its marks at their places and its break as silence.
TEST(FliteVoices, SsmlIsReadWithItsMarksAndBreaks) {
  const std::string document =
      "<speak>Hello <break time=\"1500ms\"/><mark name=\"here\"/>world. "
      "<prosody rate=\"fast\" pitch=\"high\">Quick</prosody> "
      "<say-as interpret-as=\"characters\">abc</say-as> <sub alias=\"World Wide Web\">WWW</sub> "
      "<emphasis>now</emphasis> <voice name=\"x\">too</voice> &amp; done.</speak>";
  const Rendered r = render(document);
  ASSERT_TRUE(r.finished);
  std::vector<std::string> order;
  for (const Event& e : r.events) {
    if (e.kind == Event::kWord) order.push_back(utf8(e.text));
    if (e.kind == Event::kSync) order.push_back("<" + utf8(e.text) + ">");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Hello", "<here>", "world", "Quick", "abc", "WWW",
                                             "now", "too", "done"}));
  const Rendered plain = render("Hello world. Quick abc WWW now too and done.");
  EXPECT_GT(r.samples.size(), plain.samples.size() + 22050);
}

// Embedded commands change the audio from where they stand, at a sentence's start or inside it.
TEST(FliteVoices, CommandsChangeTheAudioFromTheirPlace) {
  // A command where it changes nothing: the text is read in the same runs.
  const Rendered base =
      render("This sentence is spoken at one pace. [[slnc 0]]And so is this one here.");
  const Rendered faster =
      render("This sentence is spoken at one pace. [[rate 350]]And so is this one here.");
  const Rendered inside =
      render("This sentence is spoken [[rate 350]]at one pace. And so is this one here.");
  const Rendered silence =
      render("This sentence is spoken at one pace. [[slnc 1500]]And so is this one here.");
  const Rendered quiet =
      render("This sentence is spoken at one pace. [[volm 0.2]]And so is this one here.");
  ASSERT_TRUE(base.finished && faster.finished && inside.finished && silence.finished &&
              quiet.finished);
  EXPECT_LT(faster.samples.size(), base.samples.size() * 0.85);
  EXPECT_LT(inside.samples.size(), faster.samples.size());
  EXPECT_GT(silence.samples.size(), base.samples.size() + 22050);
  auto peak = [](const std::vector<std::int16_t>& s, std::size_t from) {
    int p = 0;
    for (std::size_t i = from; i < s.size(); ++i) p = std::max(p, std::abs(int(s[i])));
    return p;
  };
  // The first sentence as loud as ever, the second quieter.
  const std::size_t second = base.samples.size() / 2 + base.samples.size() / 8;
  EXPECT_LT(peak(quiet.samples, second), peak(base.samples, second) / 2);
  EXPECT_GT(peak(quiet.samples, 0), peak(base.samples, second) / 2);
}

TEST(FliteVoices, TheSameTextGivesTheSameSamplesEveryTime) {
  std::string text;
  for (int i = 0; i < 12; ++i) {
    text += "Sentence number " + std::to_string(i) + " is here, with a few more words. ";
  }
  const Rendered first = render(text);
  const Rendered second = render(text);
  ASSERT_TRUE(first.finished && second.finished);
  EXPECT_EQ(first.samples, second.samples);
  EXPECT_EQ(first.of(Event::kWord).size(), second.of(Event::kWord).size());
}

// A render paused at a word holds there and, continued, writes what an uninterrupted render
// writes: the piece is made again from its start and taken up from that word.
TEST(FliteVoices, ARenderPausedAtAWordAndContinuedWritesTheSameFile) {
  std::string text;
  for (int i = 0; i < 120; ++i) {
    text += "Part " + std::to_string(i) + " of the long text goes on, and on, for a while. ";
  }
  const Rendered reference = render(text);
  ASSERT_TRUE(reference.finished);
  PoolScope pool;
  Synth synth(kSlt);
  const fs::path path = tempFolder("paused") / "speech.wav";
  ASSERT_TRUE(synth.render(text, path));
  auto idle = [](double seconds) {
    zqv::platform::runCurrentEventLoopUntil([] { return false; }, seconds);
  };
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return synth.recorder().words().size() >= 10; }, 60));
  send<void>(synth.object(), sel("pauseSpeakingAtBoundary:"), 1);
  idle(0.3);
  const std::size_t atPause = synth.recorder().words().size();
  idle(0.3);
  EXPECT_EQ(synth.recorder().words().size(), atPause) << "words went on while paused";
  EXPECT_LT(atPause, reference.of(Event::kWord).size());
  send<void>(synth.object(), sel("continueSpeaking"));
  ASSERT_TRUE(synth.waitForFinish(120));
  EXPECT_TRUE(synth.recorder().events.back().finished);
  EXPECT_EQ(synth.recorder().words().size(), reference.of(Event::kWord).size());
  EXPECT_EQ(readSamples(path), reference.samples) << "not what an uninterrupted render writes";
}

TEST(FliteVoices, AVoiceChangesBetweenEnginesBetweenUtterances) {
  PoolScope pool;
  Synth synth("org.zqv.speech.voice.en-us");
  const fs::path folder = tempFolder("change");
  const std::string text = "The voice changes here.";
  for (const char* voice : {"slt", "en-us", "kal16", "org.zqv.speech.voice.en-us"}) {
    SCOPED_TRACE(voice);
    ASSERT_EQ(send<BOOL>(synth.object(), sel("setVoice:"), zqv::rt::stringWithUTF8(voice)), YES);
    synth.recorder().events.clear();
    const fs::path path = folder / (std::string(voice) + ".wav");
    ASSERT_TRUE(synth.render(text, path));
    ASSERT_TRUE(synth.waitForFinish());
    EXPECT_EQ(synth.recorder().words().size(), 4u);
    EXPECT_GT(readAudio(path).seconds, 0.5);
  }
  // Each engine sounds like itself.
  EXPECT_NE(readSamples(folder / "slt.wav"), readSamples(folder / "en-us.wav"));
}

// The mean magnitude of `samples` in [from, to) seconds at 22,050 Hz.
double level(const std::vector<std::int16_t>& samples, double from, double to) {
  const std::size_t begin = std::min(samples.size(), std::size_t(std::max(0.0, from) * 22050));
  const std::size_t end = std::min(samples.size(), std::size_t(std::max(0.0, to) * 22050));
  double sum = 0;
  for (std::size_t i = begin; i < end; ++i) sum += std::abs(int(samples[i]));
  return end > begin ? sum / double(end - begin) : 0;
}

// The audio of an utterance starts where its first phone does, not after the pause that flite
// begins every sentence with, aloud and in a file alike; every event moves with the audio: the
// first word at the start, and a word after a pause where its sound starts.
TEST(FliteVoices, SpeechStartsAtItsFirstPhoneWithTheEventsMovedToMatch) {
  const std::string text = "Hello there, and then some more. Again, after a sentence.";
  for (const char* voice : {kSlt, "org.zqv.speech.voice.kal16"}) {
    SCOPED_TRACE(voice);
    const Rendered r = render(text, voice);
    ASSERT_TRUE(r.finished);
    std::size_t firstSound = 0;
    while (firstSound < r.samples.size() && std::abs(int(r.samples[firstSound])) <= 300)
      ++firstSound;
    EXPECT_LT(double(firstSound) / 22050, 0.04) << "the leading pause was not cut";
    const std::vector<Event> words = r.of(Event::kWord);
    ASSERT_EQ(words.size(), 10u);
    EXPECT_LT(words[0].audio, 0.005);
    // "and" follows the comma's pause, "Again" the pause between sentences (which stays):
    // quiet before the event, speech after it.
    for (std::size_t word : {2u, 6u}) {
      SCOPED_TRACE(utf8(words[word].text));
      const double at = words[word].audio;
      EXPECT_LT(level(r.samples, at - 0.05, at), level(r.samples, at, at + 0.1) / 4);
    }
    EXPECT_GT(words[6].audio - words[5].audio, 0.3) << "the pause between sentences was cut";
    // Aloud, the same audio.
    PoolScope pool;
    HeardAudio heard;
    Synth synth(voice);
    ASSERT_TRUE(synth.speak(text));
    ASSERT_TRUE(synth.waitForFinish());
    std::vector<std::int16_t> aloud = heard.samples();
    ASSERT_GE(aloud.size(), r.samples.size());
    aloud.resize(r.samples.size());
    EXPECT_EQ(aloud, r.samples);
  }
}

// A document in an espeak-ng voice with a part in flite's voice inside, and the reverse: each
// part is spoken by its own engine, joined in order at the one rate, with every word of the
// document once, in order, at its place in the host's text.
TEST(FliteVoices, AVoiceElementOfTheOtherEngineHandsItsPartToThatEngine) {
  struct Case {
    const char* voice;
    std::string document;
    std::vector<std::u16string> words;
    std::size_t inner;  // the first word of the inner part
  } cases[] = {
      {"org.zqv.speech.voice.en-us",
       "<speak>The first part is espeak. <voice name=\"slt\">Then flite speaks these "
       "words.</voice> And espeak again.</speak>",
       {u"The", u"first", u"part", u"is", u"espeak", u"Then", u"flite", u"speaks", u"these",
        u"words", u"And", u"espeak", u"again"},
       5},
      {kSlt,
       "<speak>Flite starts here. <voice name=\"en-us\">Espeak speaks in the middle.</voice> "
       "Flite ends.</speak>",
       {u"Flite", u"starts", u"here", u"Espeak", u"speaks", u"in", u"the", u"middle", u"Flite",
        u"ends"},
       3},
      // A fast rate after the first word starts a request of its own: the voice element still
      // hands its part on.
      {"org.zqv.speech.voice.en-us",
       "<speak>The first part is espeak. <voice name=\"slt\">Then flite speaks these "
       "words.</voice> And espeak <prosody rate=\"800%\">again, much faster now.</prosody>"
       "</speak>",
       {u"The", u"first", u"part", u"is", u"espeak", u"Then", u"flite", u"speaks", u"these",
        u"words", u"And", u"espeak", u"again", u"much", u"faster", u"now"},
       5},
      {kSlt,
       "<speak>Flite <prosody rate=\"800%\">starts here. <voice name=\"en-us\">Espeak speaks "
       "in the middle.</voice></prosody> Flite ends.</speak>",
       {u"Flite", u"starts", u"here", u"Espeak", u"speaks", u"in", u"the", u"middle", u"Flite",
        u"ends"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const Rendered mixed = render(c.document, c.voice);
    ASSERT_TRUE(mixed.finished);
    EXPECT_EQ(checkedWords(mixed, c.document), c.words);
    EXPECT_EQ(mixed.sampleRate, 22050);
    // Up to the inner part the audio is the outer voice's (that of the document without the
    // voice element); from there on, another engine's.
    std::string outerOnly = c.document;
    const std::size_t tag = outerOnly.find("<voice");
    outerOnly.erase(tag, outerOnly.find('>', tag) + 1 - tag);
    outerOnly.erase(outerOnly.find("</voice>"), 8);
    const Rendered outer = render(outerOnly, c.voice);
    ASSERT_TRUE(outer.finished);
    const std::size_t inner = std::size_t(mixed.of(Event::kWord)[c.inner].audio * 22050);
    const std::size_t before = inner / 2;
    ASSERT_GT(outer.samples.size(), inner);
    EXPECT_EQ(std::vector<std::int16_t>(mixed.samples.begin(), mixed.samples.begin() + before),
              std::vector<std::int16_t>(outer.samples.begin(), outer.samples.begin() + before));
    EXPECT_NE(std::vector<std::int16_t>(mixed.samples.begin() + inner, mixed.samples.end()),
              std::vector<std::int16_t>(outer.samples.begin() + inner, outer.samples.end()));
  }
}

// Aloud, a stop inside the part of the second engine ends speech there; a pause inside it holds,
// and continued, the rest comes, across the join back to the first engine.
TEST(FliteVoices, AMixedDocumentStopsAndPausesInsideTheSecondEnginesPart) {
  const std::string document =
      "<speak>The first part is espeak. <voice name=\"slt\">Then flite speaks these "
      "words.</voice> And espeak again.</speak>";
  {
    PoolScope pool;
    Synth synth("org.zqv.speech.voice.en-us");
    StopInHandler stop(synth.recorder(), Event::kWord, 6);  // "flite"
    ASSERT_TRUE(synth.speak(document));
    ASSERT_TRUE(synth.waitForFinish(20));
    EXPECT_EQ(stop.afterStop(synth.recorder()), "");
    const std::vector<Event> words = synth.recorder().of(Event::kWord);
    ASSERT_EQ(words.size(), 7u);
    EXPECT_LT(synth.recorder().events.back().time - words.back().time, 0.5)
        << "speech went on after the stop";
  }
  PoolScope pool;
  Synth synth("org.zqv.speech.voice.en-us");
  ASSERT_TRUE(synth.speak(document));
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return synth.recorder().words().size() >= 7; }, 20));
  send<void>(synth.object(), sel("pauseSpeakingAtBoundary:"), 1);
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 1.0);
  const std::size_t atPause = synth.recorder().words().size();
  EXPECT_LT(atPause, 10u) << "the pause did not hold inside flite's part";
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 0.5);
  EXPECT_EQ(synth.recorder().words().size(), atPause) << "words went on while paused";
  send<void>(synth.object(), sel("continueSpeaking"));
  ASSERT_TRUE(synth.waitForFinish(20));
  EXPECT_TRUE(synth.recorder().events.back().finished);
  EXPECT_EQ(
      synth.recorder().words(),
      (std::vector<std::u16string>{u"The", u"first", u"part", u"is", u"espeak", u"Then", u"flite",
                                   u"speaks", u"these", u"words", u"And", u"espeak", u"again"}));
}

// Whatever the text, flite is never asked for much at once: a 16,000-letter word and 3,000
// digits are spoken, in bounded pieces.
TEST(FliteVoices, LongTokensAndDigitRunsAreSpokenInPieces) {
  const std::string word(16000, 'a');
  std::string digits;
  for (int i = 0; i < 3000; ++i) digits += char('0' + (i * 7) % 10);
  for (const std::string& text : {word + " end.", "Call " + digits + " now."}) {
    const Rendered r = render(text);
    ASSERT_TRUE(r.finished);
    EXPECT_GT(r.samples.size(), 22050u);
    EXPECT_FALSE(r.of(Event::kWord).empty());
  }
}

TEST(FliteVoices, AChildKilledHalfwayIsReplacedAndThePieceCompleted) {
  // Long enough that the child is still at work when the first chunk arrives.
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += "A flite worker's child dies while it writes, and the piece is made again. ";
  }
  const Rendered clean = render(text);
  // The first attempt's child dies; the second attempt is left alone.
  auto attempts = std::make_shared<std::atomic<int>>(0);
  zqv::platform::testing::setEngineWorkerChildFault([attempts](std::string_view input) {
    return input.find("dies") != std::string_view::npos && attempts->fetch_add(1) == 0;
  });
  const Rendered faulted = render(text);
  zqv::platform::testing::setEngineWorkerChildFault(nullptr);
  ASSERT_TRUE(clean.finished && faulted.finished);
  EXPECT_GE(attempts->load(), 2);  // the fault came
  EXPECT_EQ(clean.samples, faulted.samples);
  EXPECT_EQ(faulted.of(Event::kWord).size(), clean.of(Event::kWord).size());
}

// Phoneme input in the notation phonemesFromText answers is spoken as flite's phones, a word.
TEST(FliteVoices, PhonemeInputIsSpokenAsFlitesPhones) {
  const std::string text = "Say [[inpt PHON]]h@loU w3:ld[[inpt TEXT]] to them.";
  const Rendered r = render(text);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(checkedWords(r, text),
            (std::vector<std::u16string>{u"Say", u"h@loU", u"w3:ld", u"to", u"them"}));
  EXPECT_TRUE(r.of(Event::kError).empty());
  // About as long as the words themselves (the phones are an utterance of their own, between
  // pauses).
  const Rendered words = render("Say hello world to them.");
  EXPECT_GT(r.samples.size(), words.samples.size() / 2);
  EXPECT_LT(r.samples.size(), words.samples.size() * 2);
}

TEST(FliteVoices, PhonemesOfAFewWords) {
  PoolScope pool;
  Synth synth(kSlt);
  id text = zqv::rt::stringWithUTF8("hello world");
  EXPECT_EQ(zqv::rt::toUTF8(send<id>(synth.object(), sel("phonemesFromText:"), text)),
            "h@loU w3:ld");
}

}  // namespace
}  // namespace speechtest
