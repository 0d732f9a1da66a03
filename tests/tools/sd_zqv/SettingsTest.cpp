// The settings speech-dispatcher sends, what is refused, their mapping onto the synthesizer and
// the module's configuration file.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "Settings.h"
#include "Ssml.h"

namespace {

using namespace sdzqv;

TEST(Settings, ValuesAndWhatIsRefused) {
  struct Case {
    const char* name;
    const char* value;
    SetOutcome outcome;
  };
  // A whole number outside the range is still applied, while text, an empty value or a fraction is
  // refused. A name that is not known is ignored, which is a different outcome from a bad value.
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
    // Each case gets fresh parameters, so no outcome can depend on an earlier row.
    SpeechParameters p;
    EXPECT_EQ(applyParameter(p, c.name, c.value), c.outcome);
  }
  SpeechParameters p;
  applyParameter(p, "rate", "250");
  // 250 is applied as the nearest end of the range from -100 to 100.
  EXPECT_EQ(p.rate, 100);
  applyParameter(p, "voice", "FEMALE2");
  EXPECT_EQ(p.voiceType, "female2");
  // A language is set first, so that the empty string afterwards shows that NULL clears the value
  // and not merely that it was never set.
  applyParameter(p, "language", "fr");
  applyParameter(p, "language", "NULL");
  EXPECT_EQ(p.language, "");
}

TEST(Settings, MappingOntoTheSynthesizer) {
  const RateRange defaults;
  EXPECT_DOUBLE_EQ(wordsPerMinute(0, defaults, 175), 175);
  EXPECT_DOUBLE_EQ(wordsPerMinute(-100, defaults, 175), 80);
  EXPECT_DOUBLE_EQ(wordsPerMinute(100, defaults, 175), 450);
  // The scale has two straight halves that meet at the normal rate. Here -50 lies halfway from 180
  // down to 80, which is 130, and +50 in the next line lies halfway from 180 up to 450, which is
  // 315.
  EXPECT_DOUBLE_EQ(wordsPerMinute(-50, defaults, 180), 130);
  EXPECT_DOUBLE_EQ(wordsPerMinute(50, defaults, 180), 315);
  EXPECT_DOUBLE_EQ(wordsPerMinute(100, RateRange{100, 200, 900}, 175), 900);
  // A normal rate given in the range wins over the last argument, which counts only when the range
  // sets none: the result is 200, not 175.
  EXPECT_DOUBLE_EQ(wordsPerMinute(0, RateRange{100, 200, 900}, 175), 200);
  EXPECT_DOUBLE_EQ(volumeFraction(100), 1.0);
  EXPECT_DOUBLE_EQ(volumeFraction(0), 0.5);
  EXPECT_DOUBLE_EQ(volumeFraction(-100), 0.0);
  EXPECT_EQ(enginePitch(0), 50);
  EXPECT_EQ(enginePitch(-100), 0);
  EXPECT_EQ(enginePitch(100), 100);
  // Pitch moves from -100..100 to 0..100 as (pitch + 100) / 2, so -10 gives 45.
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
    // child_male adds 50 and child_female 25 after the mapping. child_female at 60 would be 80 +
    // 25 = 105 and is held at 100; child_male at -100 is 0 + 50 = 50.
    EXPECT_EQ(renderingFor(p).pitch, expected);
  }
}

TEST(Settings, ModuleConfigurationFile) {
  std::vector<std::string> problems;
  // The text mixes what the reader must accept: a comment line, an empty line, a comment after a
  // value, leading spaces, a tab as separator, a carriage return, and settings in any order.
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
    problems.clear();
    config = readModuleConfig(c.text, &problems);
    // Exactly one problem is reported a case. In the last one 500 and 300 are each within limits,
    // but the slowest rate would exceed the fastest, so the message names no line and both values
    // give way to the defaults 80 and 450.
    EXPECT_EQ(problems, std::vector<std::string>{c.problem});
    EXPECT_DOUBLE_EQ(config.rates.slowest, 80);
    EXPECT_DOUBLE_EQ(config.rates.fastest, 450);
  }
}

}  // namespace
