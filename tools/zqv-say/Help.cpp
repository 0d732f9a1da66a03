#include "Help.h"

namespace zqvsay {

const char* helpText() {
  return R"(Usage: zqv-say [options] [text ...]

Speaks a text aloud, or renders it into an audio file, with the ZQV speech plug-in.

The text is the arguments joined by spaces; without arguments it is read from the file that -f
names (- is standard input), and without -f from all of standard input. The text is UTF-8 and
may hold embedded commands in double brackets, such as "[[rate 250]]", "[[slnc 500]]" or
"[[sync 7]]".

Options:
  -v, --voice=VOICE       Speak with VOICE: an identifier, its short form (en-us), a name, a
                          language tag, or espeak-ng's name with a variant (en-us+f2).
                          -v '?' [LANG] lists the voices.
      --voices[=text|json]
                          List the installed voices: one a line with name, language and demo
                          text (text, the default), or every attribute of every voice as a
                          JSON array (json).
  -r, --rate=RATE         Speak at RATE words per minute.
      --volume=V          Speak at volume V, from 0 (silent) to 1 (full).
  -o, --output-file=FILE  Render into FILE instead of speaking aloud. The format follows the
                          extension: .aiff or .aif, .wav, .flac, .ogg or .oga (Vorbis), .opus,
                          .caf; any other name is written as AIFF. When the render is finished a
                          line on standard error says where it went, how long the audio is and
                          how fast it rendered. FILE appears only once it is complete: a failed
                          render leaves nothing behind.
      --file-format=FORMAT
                          Render in FORMAT: aiff, wav, flac, ogg, opus or caf (needs -o). A FILE
                          without one of the extensions above is written in FORMAT under its
                          own name; a FILE whose extension names another format is refused.
  -f, --input-file=FILE   Read the text from FILE; - reads standard input.
  -i, --interactive       Print the text and highlight each word as it is spoken. When standard
                          output is not a terminal, the text is printed word by word, without
                          highlighting.
      --progress          Show a progress bar on standard error: words spoken out of the words
                          in the text, elapsed and remaining time. A render that takes longer
                          than about five seconds shows it anyway when standard error is a
                          terminal.
      --no-progress       Never show the progress bar.
      --events            Write each event of the synthesizer as it arrives, one JSON object a
                          line, on standard output (see EVENTS).
      --phonemes          Print the text's phonemes, in the engine's notation for the voice,
                          instead of speaking it.
  -h, --help              Show this help and exit.
      --version           Show the version and exit.

Events (--events), where t is the time in seconds since speaking started and positions count
UTF-16 units of the text:
  {"t":0.12,"event":"willSpeakWord","Position":0,"Length":5,"word":"Hello"}
  {"t":0.12,"event":"willSpeakPhoneme","phonemeOpcode":12}
  {"t":0.50,"event":"didEncounterSyncMessage","message":"7"}
  {"t":0.61,"event":"didEncounterErrorAtIndex","characterIndex":9,"text":"...","message":"..."}
  {"t":1.87,"event":"didFinishSpeaking","finishedSpeaking":true}

Ctrl-C stops speaking at once; a render then leaves a complete file of what was spoken, and
zqv-say exits with status 130.

Exit status:
  0    the text was spoken or rendered (or the list or phonemes printed)
  1    bad usage or input: an unknown option, a bad number, an unknown voice, an input file
       that cannot be read, text that is not UTF-8
  2    failure while speaking or writing: the synthesizer could not start or did not finish,
       the output file cannot be written
  130  stopped with Ctrl-C

Environment:
  ZQV_PLUGIN_DIR     the folder that holds ZQVSpeech.so and ZQVException.so (by default
                     ../plugins beside the zqv-say program)
  ZQV_DEFAULT_VOICE  the voice used when -v is not given
  ZQV_AUDIO_SINK     null speaks into a silent sink that keeps real time

Examples:
  zqv-say Hello, world.
  zqv-say -v '?'
  zqv-say -v en-gb -r 200 -f chapter.txt -o chapter.flac
  echo "Good morning" | zqv-say -i
  zqv-say --events "Call 555 0123 now" | head
)";
}

}  // namespace zqvsay
