// Phoneme opcodes: the 16-bit numbers that phoneme events carry. An opcode is the index of the
// engine's phoneme mnemonic in the fixed table of Phonemes.cpp (0 is the pause "_", 1 the long
// pause "_:", then consonants, then vowels and diphthongs, in espeak-ng's own mnemonics). The
// table only ever grows at its end, so an opcode never changes meaning. A mnemonic that is not
// in the table gives kUnknownPhoneme.
#pragma once

#include <cstdint>
#include <string_view>

#include "zqv/export.h"

namespace zqv::engine {

inline constexpr std::uint16_t kUnknownPhoneme = 0xFFFF;

ZQV_PLATFORM_API std::uint16_t phonemeOpcode(std::string_view mnemonic);
// The mnemonic of an opcode, or empty.
ZQV_PLATFORM_API std::string_view phonemeMnemonic(std::uint16_t opcode);

}  // namespace zqv::engine
