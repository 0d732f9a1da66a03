// A speech-dispatcher server of the test's own: its own socket, configuration, log and home
// folders under a temporary folder, so that it never meets the user's session or its server.
// Its configuration loads sd_zqv from the build tree as the module "zqv" (the default) and
// speech-dispatcher's generic module running zqv-say as a command as "zqvgeneric".
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/engine/audio/AudioTestSupport.h"
#include "tests/tools/ChildProcess.h"

extern char** environ;

namespace sdtest {

class PrivateSpeechDispatcher {
 public:
  PrivateSpeechDispatcher() = default;
  ~PrivateSpeechDispatcher() { stop(); }
  PrivateSpeechDispatcher(const PrivateSpeechDispatcher&) = delete;
  PrivateSpeechDispatcher& operator=(const PrivateSpeechDispatcher&) = delete;

  // Starts the server and waits until its socket is there; false (with `error`) otherwise.
  // With `installedPrefix`, the server is set up as on a system where the project is installed
  // into that prefix: Debian's own speechd.conf, which lists no modules, so that the server
  // finds them in the prefix's module folder, and the module configuration installed there.
  bool start(std::string* error, const std::string& installedPrefix = "") {
    const std::string& dir = folder_.path();
    for (const char* sub : {"/conf", "/conf/modules", "/log", "/home", "/run", "/config"}) {
      ::mkdir((dir + sub).c_str(), 0700);
    }
    if (!installedPrefix.empty()) {
      std::ifstream debian("/etc/speech-dispatcher/speechd.conf");
      std::ofstream(dir + "/conf/speechd.conf")
          << debian.rdbuf() << "\nLogDir \"" << dir << "/log\"\n";
      std::ifstream installed(installedPrefix + "/etc/speech-dispatcher/modules/zqv.conf");
      std::ofstream(dir + "/conf/modules/zqv.conf") << installed.rdbuf();
      return launch(error, {"--module-dir", installedPrefix + "/lib/speech-dispatcher-modules"});
    }
    const std::string build = ZQV_BUILD_DIR;
    std::ofstream(dir + "/conf/speechd.conf")
        << "LogLevel 4\n"
        << "LogDir \"" << dir << "/log\"\n"
        << "AudioOutputMethod \"pulse\"\n"
        << "DefaultLanguage \"en-US\"\n"
        << "DefaultPauseContext 0\n"
        << "AddModule \"zqv\" \"" << build << "/bin/sd_zqv\" \"zqv.conf\"\n"
        << "AddModule \"zqvgeneric\" \"sd_generic\" \"zqvgeneric.conf\"\n"
        << "DefaultModule zqv\n";
    std::ifstream config(std::string(ZQV_SOURCE_DIR) + "/tools/sd_zqv/zqv.conf");
    std::ofstream(dir + "/conf/modules/zqv.conf") << config.rdbuf();
    // The generic module as a user would set it up: zqv-say reads the text on standard input,
    // with the brackets stripped so that no text is taken for a command.
    std::ofstream(dir + "/conf/modules/zqvgeneric.conf")
        << "GenericExecuteSynth \"printf %s \\'$DATA\\' | " << build
        << "/bin/zqv-say -v $VOICE -f -\"\n"
        << "GenericStripPunctChars \"[]\"\n"
        << "GenericLanguage \"en-us\" \"en-us\" \"utf-8\"\n"
        << "AddVoice \"en-us\" \"MALE1\" \"en-us\"\n";
    return launch(error, {});
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 200; ++i) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  std::string socketPath() const { return folder_.path() + "/run/speechd.sock"; }
  std::string folder() const { return folder_.path(); }
  // What the server and its clients run with: private home, runtime and configuration folders,
  // and the address of this server.
  std::map<std::string, std::string> environment() const {
    const std::string& dir = folder_.path();
    return {{"HOME", dir + "/home"},
            {"XDG_RUNTIME_DIR", dir + "/run"},
            {"XDG_CONFIG_HOME", dir + "/config"},
            {"XDG_CACHE_HOME", dir + "/home/.cache"},
            {"SPEECHD_ADDRESS", "unix_socket:" + socketPath()}};
  }

  // Runs a client (spd-say, python3...) against this server.
  zqvtest::ChildResult client(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    zqvtest::ChildOptions options;
    options.environment = environment();
    options.timeout = timeout;
    return zqvtest::runChild(program, args, options);
  }

 private:
  bool launch(std::string* error, const std::vector<std::string>& extra) {
    const std::string& dir = folder_.path();
    std::vector<std::string> argv = {"speech-dispatcher",
                                     "--run-single",
                                     "--timeout",
                                     "0",
                                     "--communication-method",
                                     "unix_socket",
                                     "--socket-path",
                                     socketPath(),
                                     "--config-dir",
                                     dir + "/conf",
                                     "--log-dir",
                                     dir + "/log",
                                     "--pid-file",
                                     dir + "/speechd.pid"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env;
    const std::map<std::string, std::string> ours = environment();
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (ours.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : ours) env.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string log = dir + "/log/server-output.log";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned =
        posix_spawnp(&pid_, "speech-dispatcher", &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      *error = "cannot start speech-dispatcher (is it installed?)";
      return false;
    }
    for (int i = 0; i < 200; ++i) {
      struct stat info {};
      if (::stat(socketPath().c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *error = "speech-dispatcher ended at start; see " + log;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    *error = "speech-dispatcher made no socket in 5 s";
    stop();
    return false;
  }

  zqv::audio::test::TempFolder folder_;
  pid_t pid_ = -1;
};

}  // namespace sdtest
