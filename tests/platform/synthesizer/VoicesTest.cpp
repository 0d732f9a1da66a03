// The class messages about voices, initWithVoice:/setVoice:, phonemesFromText: and
// isAnyApplicationSpeaking across processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "SpeechTestSupport.h"
#include "tests/support/Processes.h"
#include "zqv/speech_engine.h"
#include "zqv/testing/platform_testing.h"

namespace speechtest {
namespace {

namespace fs = std::filesystem;

Class synthClass() { return zqv::rt::lookUpClass("NSSpeechSynthesizer"); }

// Copies the names out, so the result stays usable after the caller's pool has gone.
std::vector<std::string> voices() {
  id list = send<id>(synthClass(), sel("availableVoices"));
  std::vector<std::string> out;
  const auto n = send<std::uintptr_t>(list, sel("count"));
  for (std::uintptr_t i = 0; i < n; ++i) {
    out.push_back(zqv::rt::toUTF8(send<id>(list, sel("objectAtIndex:"), i)));
  }
  return out;
}

// Callers need a pool in place for the autoreleased name. The answer is nil for a voice that is
// not known.
id attributes(const std::string& voice) {
  return send<id>(synthClass(), sel("attributesForVoice:"), zqv::rt::stringWithUTF8(voice));
}

std::string stringFor(id dictionary, id key) {
  return zqv::rt::toUTF8(send<id>(dictionary, sel("objectForKey:"), key));
}

TEST(Voices, ListedVoicesAreUniqueReverseDomainAndDescribed) {
  PoolScope pool;
  std::vector<std::string> list = voices();
  ASSERT_GT(list.size(), 100u);
  // The set drops duplicates, so equal sizes prove that no identifier is listed twice.
  std::set<std::string> unique(list.begin(), list.end());
  EXPECT_EQ(unique.size(), list.size());
  EXPECT_TRUE(unique.count("org.zqv.speech.voice.en-us"));
  EXPECT_TRUE(unique.count("org.zqv.speech.voice.en-us.female"));
  int withDemo = 0;
  for (const std::string& v : list) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(v.rfind("org.zqv.speech.voice.", 0), 0u) << v;
    id a = attributes(v);
    ASSERT_NE(a, nil) << v;
    EXPECT_EQ(stringFor(a, NSVoiceIdentifier), v);
    EXPECT_FALSE(stringFor(a, NSVoiceName).empty());
    EXPECT_FALSE(stringFor(a, NSVoiceLanguage).empty());
    id gender = send<id>(a, sel("objectForKey:"), NSVoiceGender);
    // Compares pointers, not contents: the dictionary has to hold the exported constants
    // themselves.
    EXPECT_TRUE(gender == NSVoiceGenderMale || gender == NSVoiceGenderFemale) << v;
    const std::string engine = zqv::speech::speechVoiceEngine(v);
    if (engine == "espeak-ng") {
      EXPECT_EQ(send<id>(a, sel("objectForKey:"), NSVoiceAge), nil) << "espeak-ng knows no age";
      // Checks both directions: a voice with the suffix is female, and one without it is male.
      EXPECT_EQ(gender == NSVoiceGenderFemale, v.ends_with(".female")) << v;
    } else {
      // flite's voices are listed once each, as they sound.
      EXPECT_EQ(engine, "flite") << v;
      // Reads the age through intValue, which numbers and strings both answer, so the test does
      // not fix the type of the value.
      EXPECT_GT(send<int>(send<id>(a, sel("objectForKey:"), NSVoiceAge), sel("intValue")), 0) << v;
    }
    withDemo += send<id>(a, sel("objectForKey:"), NSVoiceDemoText) != nil;
  }
  EXPECT_GE(withDemo, 40);  // twenty languages and more, two voices each
}

TEST(Voices, AttributesOfUsEnglish) {
  PoolScope pool;
  id a = attributes("org.zqv.speech.voice.en-us.female");
  ASSERT_NE(a, nil);
  // The language is written with a hyphen and the locale identifier with an underscore, so the two
  // keys cannot share one string.
  EXPECT_EQ(stringFor(a, NSVoiceLanguage), "en-US");
  EXPECT_EQ(stringFor(a, NSVoiceLocaleIdentifier), "en_US");
  EXPECT_EQ(stringFor(a, NSVoiceName), "English (America) Female");
  EXPECT_FALSE(stringFor(a, NSVoiceDemoText).empty());
  id ru = attributes("org.zqv.speech.voice.ru");
  ASSERT_NE(ru, nil);
  EXPECT_EQ(stringFor(ru, NSVoiceDemoText), "Здравствуйте, так звучит мой голос.");
  // Unknown and nil names both give nil here, although nil means the default voice to
  // initWithVoice: and setVoice:.
  EXPECT_EQ(attributes("org.zqv.speech.voice.nonesuch"), nil);
  EXPECT_EQ(send<id>(synthClass(), sel("attributesForVoice:"), id(nil)), nil);
}

TEST(Voices, LocaleIdentifierCanBeMadeAbsent) {
  PoolScope pool;
  // While this is off the constant itself is nil and cannot serve as a dictionary key, so the
  // attributes have to be built without it.
  zqv::platform::testing::setVoiceLocaleIdentifierAvailable(false);
  EXPECT_EQ(NSVoiceLocaleIdentifier, nil);
  id a = attributes("org.zqv.speech.voice.de");
  ASSERT_NE(a, nil);
  EXPECT_EQ(send<std::uintptr_t>(a, sel("count")), 5u);  // name, id, gender, demo, language
  // The switch outlasts this test, so it is turned back on for the tests that follow. Asking for
  // the same voice again also shows that attributes built without the key are not handed out
  // later.
  zqv::platform::testing::setVoiceLocaleIdentifierAvailable(true);
  ASSERT_NE(NSVoiceLocaleIdentifier, nil);
  EXPECT_EQ(stringFor(attributes("org.zqv.speech.voice.de"), NSVoiceLocaleIdentifier), "de");
}

TEST(Voices, RepeatedListsAreTheSameArray) {
  PoolScope pool;
  id first = send<id>(synthClass(), sel("availableVoices"));
  id second = send<id>(synthClass(), sel("availableVoices"));
  // Compares the objects, not their contents: an equal but newly built array would fail.
  EXPECT_EQ(first, second);
}

TEST(Voices, InitAndSetVoiceTakeEveryNameOfAVoice) {
  PoolScope pool;
  {
    Synth defaulted;
    ASSERT_NE(defaulted.object(), nil);
    EXPECT_EQ(zqv::rt::toUTF8(send<id>(defaulted.object(), sel("voice"))),
              zqv::rt::toUTF8(send<id>(synthClass(), sel("defaultVoice"))));
  }
  // The name, and the identifier that the synthesizer answers for it (empty: no voice).
  const std::pair<const char*, const char*> names[] = {
      {"org.zqv.speech.voice.fr", "org.zqv.speech.voice.fr"},
      {"ORG.ZQV.SPEECH.VOICE.EN-US", "org.zqv.speech.voice.en-us"},
      {"en-us.female", "org.zqv.speech.voice.en-us.female"},
      {"en-gb", "org.zqv.speech.voice.en"},
      {"en-uk", "org.zqv.speech.voice.en"},
      {"gmw/en-US", "org.zqv.speech.voice.en-us"},
      {"English (Scotland)", "org.zqv.speech.voice.en-gb-scotland"},
      {"en-US-x-nyc", "org.zqv.speech.voice.en-us-nyc"},
      {"en-us+f2", "org.zqv.speech.voice.en-us+f2"},
      {"en+klatt", "org.zqv.speech.voice.en+klatt"},
      {"org.zqv.speech.voice.en+klatt", "org.zqv.speech.voice.en+klatt"},
      {"org.zqv.speech.voice.klingon", ""},
      {"en+nonesuch", ""},
      {"mb-en1", ""},
  };
  // Each name is tried three ways, by initWithVoice:, setVoice: and attributesForVoice:, which
  // must agree on what it means.
  for (const auto& [name, identifier] : names) {
    Synth made(name);
    // *identifier is the first character, zero for the empty string, so an object is expected
    // exactly when an identifier is given.
    EXPECT_EQ(made.object() != nil, *identifier != 0) << name;
    if (made.object() != nil) {
      EXPECT_EQ(zqv::rt::toUTF8(send<id>(made.object(), sel("voice"))), identifier) << name;
    }
    // Starts from German so that a refused name can be seen to leave the voice as it was: after
    // "mb-en1" the voice is still German.
    Synth set("org.zqv.speech.voice.de");
    ASSERT_NE(set.object(), nil);
    EXPECT_EQ(send<BOOL>(set.object(), sel("setVoice:"), zqv::rt::stringWithUTF8(name)),
              *identifier != 0 ? YES : NO)
        << name;
    EXPECT_EQ(zqv::rt::toUTF8(send<id>(set.object(), sel("voice"))),
              *identifier != 0 ? identifier : "org.zqv.speech.voice.de")
        << name;
    id a = attributes(name);
    EXPECT_EQ(a != nil, *identifier != 0) << name;
    if (a != nil) {
      EXPECT_EQ(stringFor(a, NSVoiceIdentifier), identifier) << name;
    }
  }
  // nil is the default voice, as for initWithVoice:.
  Synth french("org.zqv.speech.voice.fr");
  EXPECT_EQ(send<BOOL>(french.object(), sel("setVoice:"), id(nil)), YES);
  EXPECT_EQ(
      zqv::rt::toUTF8(send<id>(french.object(), sel("voice"))),
      zqv::rt::toUTF8(send<id>(zqv::rt::lookUpClass("NSSpeechSynthesizer"), sel("defaultVoice"))));
  // Plain en-us is listed as male, so the female gender here can only come from the variant, which
  // also shows in the name.
  id f2 = attributes("en-us+f2");
  EXPECT_EQ(send<id>(f2, sel("objectForKey:"), NSVoiceGender), NSVoiceGenderFemale);
  EXPECT_EQ(stringFor(f2, NSVoiceName), "English (America) (f2)");
}

// A voice named as espeak-ng names it, variant included, sounds as espeak-ng's -v with that
// name: as long, and unlike the voice without the variant. (espeak-ng's first synthesis in a
// process differs slightly from later ones, so samples are compared exactly only by the tests
// of zqv-say, one process per render.)
TEST(Voices, EspeakNamesWithVariantsSoundAsInEspeak) {
  PoolScope pool;
  const fs::path folder = tempFolder("espeak-names");
  const std::string text = "Hello there, this is a test.";
  // Each render overwrites the same file, which works because the finish is awaited and the audio
  // measured before the next one begins.
  auto render = [&](const char* name) {
    Synth synth(name);
    EXPECT_NE(synth.object(), nil) << name;
    const std::string path = (folder / "ours.wav").string();
    EXPECT_TRUE(synth.render(text, path)) << name;
    EXPECT_TRUE(synth.waitForFinish(30)) << name;
    return readAudio(path);
  };
  for (const char* name : {"en-us+f2", "en-uk", "de+m3", "en+klatt"}) {
    const AudioInfo ours = render(name);
    ASSERT_TRUE(ours.ok) << name;
    // The reference runs at the default rate of 175, so this holds only while a synthesizer with
    // no rate set speaks equally fast. A failed command gives -1 and fails the check too.
    EXPECT_NEAR(ours.seconds, espeakCommandSeconds(text, name), 0.1) << name;
  }
  const AudioInfo plain = render("en-us"), f2 = render("en-us+f2");
  // Guards against a variant that is accepted but ignored, which would give both renders the same
  // number of frames.
  EXPECT_NE(plain.frames, f2.frames);
}

TEST(Voices, PhonemesFromTextFollowTheVoice) {
  PoolScope pool;
  Synth english("org.zqv.speech.voice.en-us");
  id text = zqv::rt::stringWithUTF8("hello world");
  EXPECT_EQ(zqv::rt::toUTF8(send<id>(english.object(), sel("phonemesFromText:"), text)),
            "h@l'oU w'3:ld");
  Synth german("org.zqv.speech.voice.de");
  // The same text under another voice must differ, or the answer would not depend on the voice at
  // all.
  EXPECT_NE(zqv::rt::toUTF8(send<id>(german.object(), sel("phonemesFromText:"), text)),
            "h@l'oU w'3:ld");
}

// The phonemes are those of what would be spoken: commands and tags are not read as words, SSML
// substitutions are carried out, and phoneme input is given back as it is.
TEST(Voices, PhonemesFromTextAreThoseOfWhatIsSpoken) {
  PoolScope pool;
  Synth synth("org.zqv.speech.voice.en-us");
  auto phonemes = [&](const std::string& text) {
    return zqv::rt::toUTF8(
        send<id>(synth.object(), sel("phonemesFromText:"), zqv::rt::stringWithUTF8(text)));
  };
  // The expected phonemes come from the synthesizer itself, so the cases test how markup is
  // handled and not how the words are pronounced.
  const std::string fastDone = phonemes("Fast done");
  // Were this empty, the cases that expect it would pass even if phonemesFromText: answered
  // nothing for any of them.
  ASSERT_FALSE(fastDone.empty());
  // In the second case no space surrounds the command, yet "Fast" and "done" must stay two words.
  // A text made of commands alone gives an empty string.
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"[[rate 200]]Fast [[sync 42]]done", fastDone},
      {"[[rate 200]]Fast[[slnc 10]]done", fastDone},
      {"Fast [[xxxx 1]]done[[cmnt all of this]]", fastDone},
      {"<speak>Fast <mark name=\"a\"/>done</speak>", fastDone},
      {"<?xml version=\"1.0\"?><speak><sub alias=\"Fast\">W3C</sub> done</speak>", fastDone},
      {"[[inpt PHON]]f'ast[[inpt TEXT]] done", "f'ast " + phonemes("done")},
      {"[[slnc 100]]", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(phonemes(c.text), c.expected) << c.text;
}

TEST(Voices, FeedbackWindowSettingIsKept) {
  PoolScope pool;
  Synth synth;
  EXPECT_EQ(send<BOOL>(synth.object(), sel("usesFeedbackWindow")), NO);
  // The cast settles the type that the send template deduces for the argument, which has to match
  // what the method takes.
  send<void>(synth.object(), sel("setUsesFeedbackWindow:"), BOOL(YES));
  EXPECT_EQ(send<BOOL>(synth.object(), sel("usesFeedbackWindow")), YES);
}

TEST(Voices, EveryListedVoiceSpeaksIntoAFileThatIsNotSilent) {
  PoolScope pool;
  fs::path dir = tempFolder("every-voice");
  std::vector<std::string> list = voices();
  // All renders at once: the engine thread serves them in turn.
  std::vector<std::unique_ptr<Synth>> synths;
  for (std::size_t i = 0; i < list.size(); ++i) {
    synths.push_back(std::make_unique<Synth>(list[i].c_str()));
    ASSERT_NE(synths.back()->object(), nil) << list[i];
    ASSERT_TRUE(synths.back()->render("1 2 3, hello.", dir / (std::to_string(i) + ".wav")));
  }
  // One loop serves all the synthesizers, so the 120 seconds are for the whole list and not for
  // each voice.
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] {
        for (auto& s : synths) {
          if (!s->recorder().done()) return false;
        }
        return true;
      },
      120));
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Every recorder has a finish by now; reading the last event also demands that nothing came
    // after it.
    EXPECT_TRUE(synths[i]->recorder().events.back().finished) << list[i];
    AudioInfo info = readAudio(dir / (std::to_string(i) + ".wav"));
    // The peak is on a scale of 0 to 1, so a file of silence or near silence fails even when its
    // length is right.
    EXPECT_GT(info.peak, 0.05) << list[i];
    EXPECT_GT(info.seconds, 0.3) << list[i];
  }
}

// A child process (the helper zqv_speech_child) speaks aloud; this process sees it speaking,
// and sees it no more once the child is killed.
TEST(Voices, AnyApplicationSpeakingSeesOtherProcessesAndNoStaleLocks) {
  PoolScope pool;
  // A runtime folder of the test's own, so that other processes of this user that speak at the
  // same time (other tests) do not count.
  const char* previous = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, because the setenv below may invalidate what getenv answered. After that,
  // previous only tells whether the variable was set.
  const std::string saved = previous != nullptr ? previous : "";
  // Like a real runtime folder it is this user's alone, or it would not be used.
  const fs::path runtime = tempFolder("runtime");
  fs::permissions(runtime, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // The baseline: nobody speaks in the new folder yet, so a later YES must come from the child.
  EXPECT_EQ(send<BOOL>(synthClass(), sel("isAnyApplicationSpeaking")), NO);
  // The variable has to be set before the child starts, or the two processes would look in
  // different folders.
  const pid_t child = zqv::test::startChildWhenReady(ZQV_BUILD_DIR "/bin/zqv_speech_child", {});
  ASSERT_GT(child, 0) << "the child did not start speaking";
  EXPECT_EQ(send<BOOL>(synthClass(), sel("isAnyApplicationSpeaking")), YES);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL leaves the child no chance to tidy up, and waitpid makes sure that it is gone. NO
  // therefore shows that whatever it left behind is not taken for speech.
  EXPECT_EQ(send<BOOL>(synthClass(), sel("isAnyApplicationSpeaking")), NO);
  // This process itself counts too, while it speaks aloud.
  Synth synth;
  ASSERT_TRUE(synth.speak("Speaking for a little while now."));
  EXPECT_EQ(send<BOOL>(synthClass(), sel("isAnyApplicationSpeaking")), YES);
  ASSERT_TRUE(synth.waitForFinish());
  // The synthesizer still exists here, so it is the end of speech that counts and not the release
  // of the object.
  EXPECT_EQ(send<BOOL>(synthClass(), sel("isAnyApplicationSpeaking")), NO);
  // A variable that was absent is removed again, not left as an empty string.
  if (previous != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(Voices, ASinkThatCannotBeOpenedMakesStartAnswerNoWithALogLine) {
  // The sink is set for the child alone, and the option keeps the child from replacing it with the
  // null sink. popen reads only standard output, so 2>&1 brings the log line into the same pipe.
  std::string command =
      "ZQV_AUDIO_SINK=nonesuch " ZQV_BUILD_DIR "/bin/zqv_speech_child --sink-from-environment 2>&1";
  // If the start succeeded after all, the reading below would end only with the child, which goes
  // on for up to 600 seconds.
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, child) != nullptr) output += buffer;
  int status = ::pclose(child);
  // The exit code means something only after a normal exit, so a child ended by a signal is caught
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  // 3 is what the child returns when startSpeakingString: answers NO, which tells this case from
  // its other failures.
  EXPECT_EQ(WEXITSTATUS(status), 3) << output;
  EXPECT_NE(output.find("Speech cannot be played"), std::string::npos) << output;
  // The log has to name the sink that was asked for, not just say that playing failed.
  EXPECT_NE(output.find("nonesuch"), std::string::npos) << output;
}

}  // namespace
}  // namespace speechtest
