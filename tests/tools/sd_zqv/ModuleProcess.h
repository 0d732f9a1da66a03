// sd_zqv in a child process, driven as speech-dispatcher drives it: lines written to its
// standard input, and the lines it writes back read with the moment each arrived.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace sdtest {

using Clock = std::chrono::steady_clock;

const std::string kModule = std::string(ZQV_BUILD_DIR) + "/bin/sd_zqv";

struct Line {
  std::string text;
  Clock::time_point at;
};

class ModuleProcess {
 public:
  // Starts the module with `environment` added to ours and `configPath` as its configuration
  // file; its standard error goes to `logPath` (or /dev/null).
  explicit ModuleProcess(const std::map<std::string, std::string>& environment = {},
                         const std::string& logPath = "/dev/null",
                         const std::string& configPath = "/dev/null") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (environment.count(name) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::string program = kModule;
    std::string config = configPath;
    char* argv[] = {program.data(), config.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    signal(SIGPIPE, SIG_IGN);
  }
  ~ModuleProcess() {
    closeInput();
    if (pid_ > 0) {
      if (!waitForExit(std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
      }
    }
    if (output_ >= 0) ::close(output_);
  }
  ModuleProcess(const ModuleProcess&) = delete;
  ModuleProcess& operator=(const ModuleProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Writes `text` as it is (each line ending in a line feed is the caller's business).
  bool send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The next line, waiting up to `timeout`; nullopt when none came (or the output closed).
  std::optional<Line> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        Line line{pending_.substr(0, end), pendingAt_};
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || output_ < 0) return std::nullopt;
      pollfd entry{output_, POLLIN, 0};
      if (::poll(&entry, 1, int(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(output_);
        output_ = -1;
        continue;
      }
      pendingAt_ = Clock::now();
      pending_.append(buffer, std::size_t(n));
    }
  }

  // Lines up to and including the first whose text is `last` (or all until a timeout).
  std::vector<Line> until(const std::string& last,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::vector<Line> lines;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (auto line = next(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
      lines.push_back(*line);
      if (line->text == last) break;
    }
    return lines;
  }

  // Waits for the module to end; its exit status is then in exitStatus().
  bool waitForExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return true;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
      }
      ::usleep(5000);
    }
    return false;
  }
  int exitStatus() const { return exitStatus_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int exitStatus_ = -1;
  std::string pending_;
  Clock::time_point pendingAt_;
};

// The texts of `lines`.
inline std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& line : lines) out.push_back(line.text);
  return out;
}

}  // namespace sdtest
