// What every part of zqv-say answers with: its exit statuses, its messages on standard error,
// and what it writes to standard output.
#pragma once

#include <csignal>
#include <string>

namespace zqvsay {

inline constexpr int kDone = 0;
inline constexpr int kBadInput = 1;
inline constexpr int kFailed = 2;
inline constexpr int kBrokenPipe = 128 + SIGPIPE;  // the reader of standard output went away

// True when standard output is a pipe whose reader has gone.
bool standardOutputBroken();

// Writes `text` to standard output: kDone, kBrokenPipe when its reader went away, or kFailed
// with the system's reason.
int writeStandardOutput(const std::string& text);

// One line on standard error: "zqv-say: " and the message.
void complain(const std::string& message);

// Speech is not available, and why when the platform says: kFailed.
int speechNotAvailable();

// The message and where help is: kBadInput.
int usageError(const std::string& message);

}  // namespace zqvsay
