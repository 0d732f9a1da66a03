// Running the built zqv-say from a test: its path, the quiet default (the silent real-time
// sink, so nothing is played) and the lines of what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/ChildProcess.h"

namespace zqvtest {

inline const std::string kZqvSay = std::string(ZQV_BUILD_DIR) + "/bin/zqv-say";

inline ChildOptions quiet() {
  ChildOptions options;
  options.environment["ZQV_AUDIO_SINK"] = "null";
  return options;
}

inline ChildResult say(const std::vector<std::string>& arguments, ChildOptions options = quiet()) {
  return runChild(kZqvSay, arguments, options);
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

}  // namespace zqvtest
