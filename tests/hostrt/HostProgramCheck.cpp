// A host program built with nothing on its include path but the host runtime's include folder
// and the plug-in interface header, linked with the host runtime library alone. It loads the
// bundles it is given and checks that each registered at least one class.
#include <cstdio>
#include <exception>

#include "zqv/host/Runtime.h"

int main(int argc, char** argv) {
  auto& runtime = zqv::host::Runtime::instance();
  try {
    for (int i = 1; i < argc; ++i) {
      const std::size_t before = runtime.classes().size();
      runtime.loadPlugin(argv[i]);
      if (runtime.classes().size() == before) {
        std::fprintf(stderr, "%s registered no class\n", argv[i]);
        return 1;
      }
    }
    for (const auto& info : runtime.classes()) std::printf("%s\n", info.name.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
