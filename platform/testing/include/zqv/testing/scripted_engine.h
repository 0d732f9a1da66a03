// The scripted engine: a deterministic stand-in for espeak-ng that tests choose by name
// (useSpeechEngine("scripted") of zqv/testing/platform_testing.h). The testing library adds it to
// the engine table, as a demand-only entry, when it is loaded; it is never chosen on its own, and a
// program that does not link the testing library has no such engine.
//
// It speaks every word of its input (a run of characters other than white space; in SSML
// input, text outside the tags) as a tone of `secondsPerWord` followed by `secondsBetweenWords`
// of silence, reporting a word event at the start of the tone and the phonemes of
// `phonemesPerWord` spread over it. A <mark name="..."/> tag gives a mark event where it
// stands. The tone's loudness follows the volume, its length the rate (`secondsPerWord` is
// meant for 175 words per minute). The same input and parameters always give the same samples
// and events.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/api/Engine.h"

namespace zqv::engine::scripted {

struct Script {
  std::vector<EngineVoice> voices{{"en-us", "Scripted English", {"en-us"}, 1},
                                  {"fr", "Scripted French", {"fr-fr"}, 2}};
  int sampleRate = 22050;
  double secondsPerWord = 0.1;
  double secondsBetweenWords = 0.02;
  std::vector<std::string> phonemesPerWord{"h", "@"};
  // What textToPhonemes answers: this text, then the input.
  std::string phonemePrefix = "scripted:";
  // initialize() fails with this message when it is not empty.
  std::string initializeError;
  // Synthesis fails (answers false) when it reaches the word with this 0-based index of the
  // piece, counted over the whole process since the script was set; -1 never.
  int failAtWord = -1;
  // Samples per call of SynthOutput::samples, each call preceded by the events of the samples
  // it carries, as espeak-ng delivers them; 0 gives each word (tone and silence) in one call.
  std::size_t framesPerCall = 0;
  // Real time that synthesis takes per word, so that a file render lasts long enough for a
  // test to act while it goes on.
  double synthesisSecondsPerWord = 0;
};

// Replaces the script (and the voices the engine lists). Any thread; takes effect at the next
// engine call.
void setScript(const Script& script);
Script currentScript();

}  // namespace zqv::engine::scripted
