/*
 * Generates repeatable test signals and runs child processes, up to a sound daemon with a folder
 * of its own under /tmp. The daemon's lifecycle rests on the process helpers: spawn starts
 * long-lived children, runCommand polls and configures the daemon with shell commands, and
 * stopProcess signals and reaps. The daemon's folder holds its socket and log, so it is deleted
 * only after the processes using it have ended. Failures come back as values such as -1, false or
 * an empty path.
 */
#include "AudioTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace zqv::audio::test {

// Amplitude is a fraction of full scale: 0.25 peaks near 32767 * 0.25, about 8192. Above 1 the
// rounded value may not fit in 16 bits.
std::vector<std::int16_t> tone(std::size_t frames, int rate, double frequency, double amplitude) {
  std::vector<std::int16_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = static_cast<std::int16_t>(
        std::lround(32767.0 * amplitude * std::sin(2 * M_PI * frequency * i / rate)));
  }
  return samples;
}

std::vector<std::int16_t> noise(std::size_t frames, double amplitude) {
  std::vector<std::int16_t> samples(frames);
  // The fixed seed gives the same samples on each run.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits are used because the low bits of such a generator repeat after short
    // periods. They scale to [-1, 1): a shifted state of 2^23 gives 0.5, then 0.
    double unit = static_cast<double>(state >> 8) / (1u << 24) * 2.0 - 1.0;
    samples[i] = static_cast<std::int16_t>(std::lround(32767.0 * amplitude * unit));
  }
  return samples;
}

double rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / samples.size());
}

TempFolder::TempFolder() {
  char pattern[] = "/tmp/zqv-audio-test.XXXXXX";
  // mkdtemp fills in the X's in place. On failure path_ stays empty, which the destructor takes as
  // nothing to remove.
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempFolder::names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  struct stat status;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &status) == 0;
}

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  // A shell ended by a signal has no exit code and gives -1, the same as a failed popen.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& outputPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                   outputPath.empty() ? "/dev/null" : outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns an error number instead of setting errno.
  int status = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return status == 0 ? pid : -1;
}

void stopProcess(pid_t pid, int signal) {
  // A failed spawn gives -1, and kill would take that as every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, signal);
  int status;
  ::waitpid(pid, &status, 0);
}

PrivateSoundServer::~PrivateSoundServer() { stop(); }

bool PrivateSoundServer::start(std::string* error) {
  char pattern[] = "/tmp/zqv-pulse-test.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *error = "cannot make a runtime folder";
    return false;
  }
  runtime_ = pattern;
  std::string log = runtime_ + "/pulse.log";
  // The daemon's runtime folder comes from the environment it is started with.
  std::string command = "XDG_RUNTIME_DIR=" + runtime_ + " PULSE_RUNTIME_PATH=" + runtime_ +
                        "/pulse HOME=" + runtime_ +
                        " exec pulseaudio --daemonize=no --exit-idle-time=-1 -n"
                        " --use-pid-file=no --disallow-exit"
                        " --load='module-null-sink sink_name=zqv_null'"
                        " --load='module-native-protocol-unix auth-anonymous=1'"
                        " --log-target=file:" +
                        log;
  // The command's exec replaces the shell, so pid_ is the daemon itself and signals reach it
  // directly.
  pid_ = spawn({"sh", "-c", command});
  if (pid_ < 0) {
    *error = "cannot start pulseaudio";
    return false;
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (runCommand("PULSE_SERVER=" + serverAddress() + " pactl info >/dev/null").status == 0) {
      // The null sink renders up to two seconds ahead unless a client asks for less; a
      // low-latency recording of its monitor keeps it in short blocks, as a sound card does.
      // Suspending and resuming the sink once the recording runs drops what it had rendered.
      std::string client = "PULSE_SERVER=" + serverAddress() + " ";
      keeper_ = spawn({"sh", "-c", client + "exec parec -d zqv_null.monitor --latency-msec=20"});
      // Waits up to about 50 * 0.02 s = 1 s for the recording to appear, then suspends and resumes
      // either way.
      runCommand("for i in $(seq 1 50); do " + client +
                 "pactl list short source-outputs | grep -q . && break; sleep 0.02; done; " +
                 client + "pactl suspend-sink zqv_null 1; " + client +
                 "pactl suspend-sink zqv_null 0");
      return true;
    }
  }
  *error = "pulseaudio did not answer within 2.5 s: " + runCommand("tail -5 " + log).output;
  // Must follow the tail above, since stop() deletes the folder holding the log.
  stop();
  return false;
}

// The recorder ends before the daemon it is connected to. Resetting the pids and the path makes a
// second call, such as the destructor's, do nothing, and keeps a reused pid from being signalled.
void PrivateSoundServer::stop() {
  if (keeper_ > 0) stopProcess(keeper_, SIGTERM);
  keeper_ = -1;
  if (pid_ > 0) stopProcess(pid_, SIGTERM);
  pid_ = -1;
  if (!runtime_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(runtime_, ignored);
    runtime_.clear();
  }
}

}  // namespace zqv::audio::test
