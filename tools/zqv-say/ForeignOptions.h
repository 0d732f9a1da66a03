// The options that users of espeak-ng and spd-say bring to zqv-say: for each one that zqv-say
// does not take, zqv-say's way of doing the same, or that it has no such thing. zqv-say's own
// options keep their meaning (-v is a voice, -a an audio device, -i the highlighted text), so
// only options that zqv-say refuses meet a hint, and -a meets one where its value is a number.
#pragma once

#include <string>

namespace zqvsay {

// What to say of `option` as written ("-s", "--punct"), which zqv-say does not take, with the
// value that may belong to it: the rest of its argument ("-s250", "--punct=.,") or the next
// argument, or null. A message part such as "for the rate use -r 250 (espeak-ng's -s 250)";
// where the option means one thing to espeak-ng and another to spd-say, the value chooses, and
// both are named when it does not. Empty when neither program has the option.
std::string foreignOptionHint(const std::string& option, const char* value);

// For -a VALUE when VALUE names no audio device: if it is a whole number, as espeak-ng's
// amplitude, the volume it means ("for the volume use --volume=0.75 (espeak-ng's -a 75)");
// else empty.
std::string amplitudeHint(const std::string& value);

}  // namespace zqvsay
