// What zqv-say can write, as it tells the user: the sample types and rates of each file format
// (--data-format=?), and the audio formats it cannot write, which a file name's extension may
// still ask for.
#pragma once

#include <string>

namespace zqvsay {

// The lines of --data-format=?: the notation, then for each file format the sample types it
// holds (the one written by default marked) and the rates its writer takes, as found by asking
// the writer.
std::string dataFormatList();

// The audio format that the extension of `path` names when zqv-say cannot write it ("MPEG-4
// audio" for .m4a); empty for an extension of a format it writes, an unknown one or none, which
// are written as documented (AIFF without a format's extension).
std::string unwritableAudioFormat(const std::string& path);

// The formats zqv-say writes, by name, for messages: "aiff, wav, ... and raw".
std::string fileFormatNames();

}  // namespace zqvsay
