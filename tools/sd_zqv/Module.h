// The output module's work: it answers each request of speech-dispatcher and reports the events
// of the speech it starts. Everything goes through NSSpeechSynthesizerZQV and NSVoiceZQV in the
// plug-in, loaded through the host runtime; one synthesizer is kept for every message.
//
// Threads: every method, and every event handler, runs on the thread that runs the host
// runtime's event loop (see main.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "Protocol.h"
#include "Settings.h"
#include "Ssml.h"
#include "Voices.h"
#include "zqv/host/Runtime.h"

namespace sdzqv {

// Writes replies and events to speech-dispatcher, one whole reply at a time.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  // Writes `text` and a line feed; false once writing has failed.
  bool line(const std::string& text);
  bool failed() const { return failed_; }

 private:
  int fd_;
  bool failed_ = false;
};

// The module's log on standard error (which speech-dispatcher keeps in its log folder), or in
// the file DEBUG ON names. Level 1 shows errors, 3 notices, 5 every request.
class Log {
 public:
  Log();
  ~Log();
  void setLevel(int level) { level_ = level; }
  int level() const { return level_; }
  void write(int level, const std::string& message);
  // Logs into `path` from now on (appending); false when it cannot be opened.
  bool redirect(const std::string& path);
  void restore();

 private:
  int level_ = 3;
  std::FILE* file_ = nullptr;  // null: standard error
};

class Module {
 public:
  Module(Writer& out, Log& log, ModuleConfig config = {});
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Handles one whole request. False once the module is to end (QUIT, or INIT failed).
  bool handle(const Request& request);
  // Runs the event loop until `wake` answers true or `seconds` pass.
  void runEvents(const std::function<bool()>& wake, double seconds);
  // True while a message is being spoken or stopped: events are due.
  bool busy() const { return state_ != State::kIdle; }
  // Ends what is being spoken, as when standard input closes.
  void shutdown();
  int exitStatus() const { return exitStatus_; }

 private:
  enum class State {
    kIdle,
    kSpeaking,  // started; marks and END to come
    kStopping,  // STOP asked for; STOP (or END) to come
    kPausing,   // stopped at the mark after PAUSE; PAUSE (or STOP, when STOP came) to come
    kEnding,    // its last sound has been heard and its silence after it is cut; END to come
  };

  void init();
  void audio(const Request& request);
  void logLevel(const Request& request);
  void set(const Request& request);
  void speak(const Request& request);
  bool startSpeaking(const Request& request);
  void stop();
  void pause();
  void listVoices(const Request& request);
  void debug(const Request& request);

  bool ensureSynthesizer();
  const VoiceTable& voices();
  void attachHandlers();
  void finished(bool finishedSpeaking);
  void mark(const std::string& name);
  void word(std::int64_t position, std::int64_t length);
  void phoneme(int opcode);
  void stopSynthesizer(const char* what);
  void checkStopDeadline();
  void endUtterance(const char* event);

  Writer& out_;
  Log& log_;
  ModuleConfig config_;
  bool loaded_ = false;
  int exitStatus_ = 0;
  SpeechParameters parameters_;
  AudioSettings audio_;
  std::optional<VoiceTable> voices_;
  zqv::host::Object synthesizer_;
  double normalRate_ = 175;
  std::string voice_;       // the synthesizer's voice identifier
  std::string namedVoice_;  // the unlisted synthesis voice it was given, while it has it

  State state_ = State::kIdle;
  bool pauseAsked_ = false;
  // Where the message's speech ends, and how far it has been heard: its last word has begun
  // (and, after it, a sound that is not a pause).
  SpokenEnd spokenEnd_;
  bool lastWordBegun_ = false;
  bool lastWordSounded_ = false;
  std::size_t trailingMarksSent_ = 0;
  std::chrono::steady_clock::time_point stopDeadline_;
};

}  // namespace sdzqv
