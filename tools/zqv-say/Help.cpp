/*
 * Supplies the text of --help as one constant string, which the caller must not free.
 */
#include "Help.h"

namespace zqvsay {

// A summary that fits 80 columns; the manual page holds the rest.
const char* helpText() {
  // A raw string, so quotes and line breaks appear exactly as typed. The text starts right after
  // the opening parenthesis to avoid a blank first line, and it must not contain a closing
  // parenthesis directly followed by a double quote, which would end it early. Nothing here is
  // computed: defaults such as 175 words per minute, ranges and format names are typed in and must
  // be changed by hand along with the options they describe. The signal statuses follow the 128+N
  // rule, so Ctrl-C, signal 2, gives 130 and a closed pipe, signal 13, gives 141.
  return R"(Usage: zqv-say [OPTION]... [TEXT]...
Speak TEXT aloud, or render it into an audio file. Without TEXT the text is read
from -f FILE or from standard input; embedded commands such as [[rate 250]] are
carried out. -o writes through a link, FIFO or device; it never replaces them.

  -v, --voice=VOICE       an identifier, its short form (en-us), a name, a
                          language tag, or espeak-ng's name with +variant
  -v '?' [LANG]           list the voices, or those of one language
      --voices[=LANG]     the same; --voices=json: every attribute, as JSON
  -r, --rate=WPM          words per minute, 80 to 2000 as in espeak-ng (175)
  -p, --pitch=N           pitch, 0 to 100 as in espeak-ng (50)
      --pitch-range=N     how much the pitch varies, 0 (flat) to 100 (50)
      --volume=V          volume from 0 (silent) to 1 (full)
  -a, --audio-device=D    speak on sink D (name, description or null); ? lists
      --literal           speak the text as it is: [[ ]] and <speak> are text
      --ssml              the text is SSML: a <speak> document, or its content
  -f, --input-file=FILE   read the text from FILE; - is standard input
      --paragraphs        from a pipe or terminal, speak paragraphs, not lines
  -o, --output-file=FILE  render into FILE (- or --stdout: standard output)
      --file-format=FMT   aiff wav flac ogg opus mp3 caf au raw; ? lists them
      --data-format=TYPE  samples: LEI16@22050, BEI24, @16000; ? lists them
      --channels=1|2      mono or stereo; also --quality=0..1, --bit-rate=BPS
      --subtitles=FILE    captions (.vtt or .srt) of a render or of speech aloud
  -i, --interactive       print the text, the spoken word highlighted
      --color[=WHEN]      highlight: auto (terminal, no NO_COLOR), always, never
      --progress          a progress bar on standard error; --no-progress: none
      --events            each synthesizer event as a JSON line on stdout
      --phonemes[=ipa]    print the phonemes (espeak-ng's notation, or IPA)
  -h, --help              show this help and exit; --version: the version

Exit status: 0 done; 1 bad usage or input; 2 speaking or writing failed;
128+N stopped by signal N: 129 hang-up, 130 Ctrl-C, 141 pipe closed, 143 TERM.

Examples:
  zqv-say Hello, world.
  zqv-say -v '?' en
  zqv-say -v en-us+f2 -r 200 -f chapter.txt -o chapter.flac
  echo "Good morning" | zqv-say -i

More in the manual: man zqv-say (man -l docs/zqv-say.1 in the source tree).
)";
}

}  // namespace zqvsay
