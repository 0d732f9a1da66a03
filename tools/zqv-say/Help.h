// The text that zqv-say --help prints.
#pragma once

namespace zqvsay {

const char* helpText();

}  // namespace zqvsay
