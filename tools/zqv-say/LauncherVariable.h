// Between zqv-say's launcher (Launcher.cpp) and the program proper (main.cpp).
#pragma once

namespace zqvsay {

// The environment variable in which the launcher hands the engine worker it started to the
// program proper: "pid,socket,data", the descriptors being the program's ends of the worker's
// first socket and of its data socket. The program takes it out of its environment at once.
inline constexpr const char* kWorkerVariable = "ZQV_SAY_ENGINE_WORKER";

}  // namespace zqvsay
