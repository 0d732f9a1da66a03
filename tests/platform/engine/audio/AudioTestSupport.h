// Helpers shared by the audio tests: tones, temporary folders, child processes and a private
// sound server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zqv::audio::test {

// A sine tone of `frames` frames at `rate`.
std::vector<std::int16_t> tone(std::size_t frames, int rate, double frequency = 440.0,
                               double amplitude = 0.25);
// Uniform noise of `frames` frames: what no encoder compresses much.
std::vector<std::int16_t> noise(std::size_t frames, double amplitude = 0.5);
// Root mean square of samples scaled to [-1, 1].
double rms(const std::vector<float>& samples);

// A fresh folder under /tmp, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // The names in the folder, sorted, without "." and "..".
  std::vector<std::string> names() const;

 private:
  std::string path_;
};

bool exists(const std::string& path);

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};
// Runs `command` through the shell and collects what it prints.
CommandResult runCommand(const std::string& command);

// Starts `argv` with its standard output in `outputPath` (or /dev/null when empty) and answers
// its pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outputPath = {});
// Sends `signal` to `pid` and waits for it to end.
void stopProcess(pid_t pid, int signal);

// A PulseAudio daemon of our own, with one null sink, in its own runtime folder.
class PrivateSoundServer {
 public:
  PrivateSoundServer() = default;
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;
  // Starts the daemon and waits until it answers; false (with `error`) when it does not.
  bool start(std::string* error);
  void stop();
  pid_t pid() const { return pid_; }
  // The value for PULSE_SERVER that reaches this daemon.
  std::string serverAddress() const { return "unix:" + runtime_ + "/pulse/native"; }

 private:
  std::string runtime_;
  pid_t pid_ = -1;
  pid_t keeper_ = -1;
};

}  // namespace zqv::audio::test
