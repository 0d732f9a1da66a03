// sd_zqv: a speech-dispatcher output module that speaks with the project's speech plug-in.
// speech-dispatcher starts it with the path of its configuration file and talks to it on
// standard input and output; its log goes to standard error.
//
// One thread does everything: it reads the requests, makes every host runtime call and runs
// the runtime's event loop, on which the synthesizer's events arrive. Standard input is read
// only when poll says it has something, so reading never holds up the events: while a message
// is spoken the module runs the loop's ready work and waits up to a millisecond for standard
// input, in turn; while nothing is spoken it sleeps in poll until the next request.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Module.h"
#include "Protocol.h"

namespace {

using sdzqv::Log;
using sdzqv::Module;
using sdzqv::RequestReader;
using sdzqv::Writer;

// Standard input, cut into lines.
class LineInput {
 public:
  explicit LineInput(int fd) : fd_(fd) {}

  // True when a read would not block: data, end of file or an error is waiting.
  bool readable(int timeoutMs = 0) const {
    if (ended_) return true;
    pollfd entry{fd_, POLLIN, 0};
    const int n = ::poll(&entry, 1, timeoutMs);
    return n > 0;
  }

  // Reads what is waiting, once readable() said so.
  void fill() {
    if (ended_) return;
    char buffer[65536];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      ended_ = true;
      return;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }

  // The next whole line, without its line feed.
  bool next(std::string* line) {
    const std::size_t end = pending_.find('\n', scanned_);
    if (end == std::string::npos) {
      scanned_ = pending_.size();
      return false;
    }
    line->assign(pending_, 0, end);
    pending_.erase(0, end + 1);
    scanned_ = 0;
    return true;
  }

  // True once standard input has closed and every whole line has been taken.
  bool ended() const { return ended_ && pending_.find('\n') == std::string::npos; }

 private:
  int fd_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

// The module's configuration file, which speech-dispatcher names as the first argument.
sdzqv::ModuleConfig readConfig(int argc, char** argv, Log& log) {
  if (argc < 2) return {};
  std::ifstream file(argv[1]);
  if (!file) {
    log.write(3, std::string("no configuration file ") + argv[1] + "; using the defaults");
    return {};
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> problems;
  sdzqv::ModuleConfig config = sdzqv::readModuleConfig(text, &problems);
  for (const std::string& problem : problems) log.write(1, std::string(argv[1]) + ", " + problem);
  return config;
}

int run(int argc, char** argv) {
  // A server that went away is seen as a failed write, not as a signal that ends the module
  // in the middle of a message.
  signal(SIGPIPE, SIG_IGN);
  Writer out(STDOUT_FILENO);
  Log log;
  Module module(out, log, readConfig(argc, argv, log));
  RequestReader reader;
  LineInput input(STDIN_FILENO);

  for (;;) {
    std::string line;
    while (input.next(&line)) {
      log.write(5, "< " + line);
      RequestReader::Step step = reader.feed(line);
      if (!step.reply.empty()) out.line(step.reply);
      if (step.request && !module.handle(*step.request)) return module.exitStatus();
      if (out.failed()) {
        log.write(1, "cannot write to speech-dispatcher; ending");
        module.shutdown();
        return 1;
      }
    }
    if (input.ended()) {
      log.write(3, "standard input closed; ending");
      module.shutdown();
      return 0;
    }
    if (module.busy()) {
      // The work that is ready on the loop, then standard input for up to a millisecond: a STOP
      // or PAUSE that comes while speaking is read at once, not at the loop's next look at a
      // condition, which is only every few milliseconds.
      module.runEvents([] { return false; }, 0);
      if (!input.readable(1)) continue;
    } else if (!input.readable(1000)) {
      // Idle: still give the event loop its turn for its timers.
      module.runEvents([] { return true; }, 0);
      continue;
    }
    if (input.readable()) input.fill();
    if (out.failed()) {
      module.shutdown();
      return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sd_zqv: stopped on an error it could not handle: %s\n", error.what());
  }
  return 1;
}
