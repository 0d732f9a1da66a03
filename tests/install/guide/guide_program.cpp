// A host program made of the C++ pieces of docs/host-programming.md, built against an installed
// prefix or the Debian packages by tests/install/run.sh, which writes guide_snippets.inc beside
// it: an #include of every header the installation holds, then each piece of the guide as it is
// shown, as the body of guideSnippetN(host, synthesizer, voice, text). A piece added to the
// guide is an unused function here until main runs it, which -Werror refuses.
//
// It first calls a function of each of the platform's headers for host programs, then runs the
// pieces: the first program (speaks aloud; the test sets ZQV_AUDIO_SINK=null), a voice that is
// not there, and a render into out.wav in the current folder with the audio time of each word.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "guide_snippets.inc"

namespace {

int failed(const std::string& what) {
  std::fprintf(stderr, "guide_program: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  if (zqv::audio::captionFormatForPath("words.vtt") != zqv::audio::CaptionFormat::kWebVtt)
    return failed("captionFormatForPath(\"words.vtt\") is not WebVTT");
  if (zqv::audio::fileFormatForExtension("out.flac") == nullptr)
    return failed("fileFormatForExtension(\"out.flac\") knows no format");
  if (zqv::audio::parseDataFormat("I12").status().code() != zqv::StatusCode::kInvalidArgument)
    return failed("parseDataFormat(\"I12\") is not refused as an invalid argument");
  std::u16string sentences;
  for (int i = 0; i < 40; ++i)
    sentences += u"This is one of forty sentences, which together are long enough for pieces. ";
  if (zqv::speech::pieceStarts(sentences).empty()) return failed("pieceStarts answered no piece");
  if (zqv::speech::deliveredSpeechEvent()) return failed("an event outside any event handler");
  if (const std::string problem = zqv::audio::audioSinkProblem("null"); !problem.empty())
    return failed("the silent sink: " + problem);
  zqv::speech::startSpeechEngine();
  if (const std::string problem = zqv::speech::speechEngineProblem(); !problem.empty())
    return failed("speech is not available: " + problem);

  try {
    zqv::host::Runtime& host = zqv::host::Runtime::instance();
    zqv::host::Object synthesizer;
    guideSnippet1(host, synthesizer, "", "");    // loads the bundle, speaks a sentence
    guideSnippet2(host, synthesizer, "xx", "");  // a voice that no voice answers to

    synthesizer = zqv::speech_client::newSynthesizer();
    bool finished = false, complete = false;
    host.on(synthesizer, "didFinishSpeaking", [&](const std::vector<zqv::host::Value>& args) {
      finished = true;
      complete = args[0].boolean();
    });
    guideSnippet4(host, synthesizer, "", "");  // prints where each word is in the audio
    guideSnippet3(host, synthesizer, "", "Rendered from the pieces of the guide.");
    if (!host.runEventLoopUntil([&] { return finished; }, 60.0))
      return failed("the render did not finish within a minute");
    if (!complete) return failed("the render finished early");
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  std::printf("guide_program: passed\n");
  return 0;
}
