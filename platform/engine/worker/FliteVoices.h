// flite's voices as the platform has them: the voices that the flite worker is linked with
// (Debian's libflite1), what the platform lists for each, and flite's phones in the platform's
// phoneme notations. Shared by the flite engine (in the platform) and its worker's backend.
#pragma once

#include <string_view>

namespace zqv::engine::worker {

struct FliteVoiceInfo {
  const char* identifier;  // the engine's identifier: "flite/" and flite's own name of the voice
  const char* flite;       // flite's name ("slt")
  const char* name;        // readable, unique among the platform's voices
  int gender;              // 1 male, 2 female
  int age;                 // years, as the voice sounds
};

inline constexpr FliteVoiceInfo kFliteVoices[] = {
    {"flite/kal16", "kal16", "Flite Kal", 1, 45},
    {"flite/awb", "awb", "Flite Awb", 1, 45},
    {"flite/rms", "rms", "Flite Rms", 1, 50},
    {"flite/slt", "slt", "Flite Slt", 2, 30},
};

// The language every flite voice speaks.
inline constexpr const char* kFliteLanguage = "en-us";

// flite's phones (its US English phone set) in espeak-ng's ASCII notation, which the platform's
// phoneme codes follow, and in the International Phonetic Alphabet.
struct FlitePhone {
  std::string_view flite;
  std::string_view engine;
  std::string_view ipa;
};

inline constexpr FlitePhone kFlitePhones[] = {
    {"pau", "_", ""},   {"aa", "A:", "ɑː"}, {"ae", "a", "æ"},   {"ah", "V", "ʌ"},
    {"ao", "O:", "ɔː"}, {"aw", "aU", "aʊ"}, {"ax", "@", "ə"},   {"ay", "aI", "aɪ"},
    {"b", "b", "b"},    {"ch", "tS", "tʃ"}, {"d", "d", "d"},    {"dh", "D", "ð"},
    {"eh", "E", "ɛ"},   {"er", "3:", "ɜː"}, {"ey", "eI", "eɪ"}, {"f", "f", "f"},
    {"g", "g", "ɡ"},    {"hh", "h", "h"},   {"ih", "I", "ɪ"},   {"iy", "i:", "iː"},
    {"jh", "dZ", "dʒ"}, {"k", "k", "k"},    {"l", "l", "l"},    {"m", "m", "m"},
    {"n", "n", "n"},    {"ng", "N", "ŋ"},   {"ow", "oU", "oʊ"}, {"oy", "OI", "ɔɪ"},
    {"p", "p", "p"},    {"r", "r", "ɹ"},    {"s", "s", "s"},    {"sh", "S", "ʃ"},
    {"t", "t", "t"},    {"th", "T", "θ"},   {"uh", "U", "ʊ"},   {"uw", "u:", "uː"},
    {"v", "v", "v"},    {"w", "w", "w"},    {"y", "j", "j"},    {"z", "z", "z"},
    {"zh", "Z", "ʒ"},
};

}  // namespace zqv::engine::worker
