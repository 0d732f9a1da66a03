// Between zqv-say's launcher (Launcher.cpp) and the program proper (main.cpp).
#pragma once

#include <signal.h>

namespace zqvsay {

// The environment variable in which the launcher hands the engine worker it started to the
// program proper: "pid,socket,data", the descriptors being the program's ends of the worker's
// first socket and of its data socket. The program takes it out of its environment at once.
inline constexpr const char* kWorkerVariable = "ZQV_SAY_ENGINE_WORKER";

// The signals that stop zqv-say: SIGINT, SIGTERM and SIGHUP. The launcher blocks them from its
// start on and the program proper takes them once its handlers are installed, so that a stop
// sent while the program is loaded waits for it instead of ending the process with nothing
// written.
inline void stopSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
}

}  // namespace zqvsay
