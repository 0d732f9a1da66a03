// zqv-host describe BUNDLE... [--host-version V]: loads the bundles as the host would and prints
// the classes they register, in registration order.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "zqv/host/PluginFolder.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"

namespace {

using zqv::host::ClassInfo;
using zqv::host::Runtime;

const char kUsage[] =
    "Usage: zqv-host describe BUNDLE... [--host-version V]\n"
    "\n"
    "Loads each plug-in bundle as the host does and prints, class by class in\n"
    "registration order, the class name, its instance data size, every row of its\n"
    "method, class-level method, event, constant and property tables, and whether\n"
    "its method table arrived in compact form.\n"
    "\n"
    "A BUNDLE without a slash (ZQVSpeech.so) is taken from the folder of the\n"
    "plug-in bundles: the one ZQV_PLUGIN_DIR names, else zqv/plugins beside the\n"
    "host runtime library (../lib/zqv/plugins of an installed zqv-host).\n"
    "\n"
    "Options:\n"
    "  --host-version V  what the host announces as its version: a number, nan,\n"
    "                    or none (no \"REALGetRBVersion\" entry at all)\n"
    "  -h, --help        show this text\n";

// Reads V: a number, "nan", or "none" (nullopt inside the outer optional).
bool parseVersion(const char* text, std::optional<double>& version) {
  // The words are tested before strtod, which has no notion of "none". `version` is written only
  // on success, so a refused value leaves the caller's as it was.
  if (std::strcmp(text, "none") == 0) {
    version = std::nullopt;
    return true;
  }
  if (std::strcmp(text, "nan") == 0 || std::strcmp(text, "NaN") == 0) {
    version = std::nan("");
    return true;
  }
  // strtod would leave `end` on the terminator of an empty string, which would then pass as the
  // number 0.
  if (*text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  // The whole text must be consumed, so "2.5x" fails. A NaN that strtod itself recognises, such as
  // "NAN", is refused too: only the two spellings above are taken.
  if (errno == ERANGE || *end != '\0' || std::isnan(value)) return false;
  version = value;
  return true;
}

// `form` may be empty but not null, as its first character decides whether a comma follows the
// count: "methods (3, compact form):" against "shared methods (0):".
void printMethods(const char* title, const std::vector<zqv::host::MethodInfo>& rows,
                  const char* form) {
  std::printf("  %s (%zu%s%s):\n", title, rows.size(), form[0] ? ", " : "", form);
  for (const auto& row : rows)
    std::printf("    %s%s\n", row.declaration.c_str(), row.hasSetter ? "  [setter]" : "");
}

void describe(const ClassInfo& info) {
  std::printf("class %s\n", info.name.c_str());
  std::printf("  bundle: %s\n", info.bundlePath.c_str());
  std::printf("  data size: %zu\n", info.dataSize);
  std::printf("  data offset: %zu\n", info.dataOffset);
  std::printf("  flags: %lu\n", static_cast<unsigned long>(info.classFlags));
  printMethods("methods", info.methods, info.compactMethods ? "compact form" : "full form");
  printMethods("shared methods", info.sharedMethods, info.sharedMethods.empty() ? "" : "full form");
  std::printf("  events (%zu):\n", info.events.size());
  for (const auto& row : info.events) std::printf("    %s\n", row.declaration.c_str());
  std::printf("  constants (%zu):\n", info.constants.size());
  for (const auto& row : info.constants) std::printf("    %s\n", row.declaration.c_str());
  // Unlike the other tables, which print a count of 0, an empty property table is left out
  // altogether.
  if (!info.properties.empty()) {
    std::printf("  properties (%zu):\n", info.properties.size());
    for (const auto& row : info.properties) std::printf("    %s\n", row.declaration.c_str());
  }
}

}  // namespace

// Reads all the arguments before loading anything, so a usage error (exit status 2) never runs
// plug-in code. A bundle that fails to load gives 1, and help or a full description gives 0.
int main(int argc, char** argv) {
  std::vector<std::string> bundles;
  // Holds the default unless the option replaces it; an empty optional means that no version is
  // announced, which differs from NaN.
  std::optional<double> version = zqv::host::kDefaultHostVersion;
  bool sawCommand = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // The length 15 includes the equals sign, so "--host-versions" does not match here and is
    // reported as an unknown option.
    if (std::strcmp(arg, "--host-version") == 0 || std::strncmp(arg, "--host-version=", 15) == 0) {
      const char* value = nullptr;
      // "--host-version" has 14 characters, so index 14 is either the equals sign or the
      // terminator and is always within the string.
      if (arg[14] == '=') {
        value = arg + 15;
      } else if (i + 1 < argc) {
        // Takes the next argument whatever it looks like, so a negative number is read as a value
        // and not as an option. Advancing `i` keeps it out of the bundles.
        value = argv[++i];
      }
      if (value == nullptr || !parseVersion(value, version)) {
        std::fprintf(stderr, "zqv-host: --host-version needs a number, nan or none\n%s", kUsage);
        return 2;
      }
      continue;
    }
    // A lone "-" is not treated as an option and goes on as a command or bundle name.
    if (arg[0] == '-' && arg[1] != '\0') {
      std::fprintf(stderr, "zqv-host: unknown option %s\n%s", arg, kUsage);
      return 2;
    }
    // The first argument that is not an option must be the command; options may stand before or
    // after it.
    if (!sawCommand) {
      if (std::strcmp(arg, "describe") != 0) {
        std::fprintf(stderr, "zqv-host: unknown command %s\n%s", arg, kUsage);
        return 2;
      }
      sawCommand = true;
      continue;
    }
    bundles.emplace_back(arg);
  }
  if (!sawCommand || bundles.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  Runtime& runtime = Runtime::instance();
  // Must come before the loading loop, so that the version is already in place while the bundles
  // load.
  zqv::host::TestHooks::setHostVersion(version);
  for (const auto& bundle : bundles) {
    // Declared outside the try block because the handler needs it; it still holds the name as
    // given if the folder lookup throws.
    std::string path = bundle;
    try {
      if (bundle.find('/') == std::string::npos) path = zqv::host::pluginFolder() + "/" + bundle;
      // Exactly the bundles named, and nothing beside them.
      runtime.loadPlugin(path, Runtime::ExceptionBundle::Skip);
    } catch (const std::exception& error) {
      std::error_code ignored;
      // The error_code overload does not throw inside the handler, and a failed check counts as
      // missing, which only adds the hint about bare names.
      const bool missing = !std::filesystem::exists(path, ignored);
      std::fprintf(stderr, "zqv-host: %s%s\n", error.what(),
                   missing ? " (a bare name such as ZQVSpeech.so is looked up in the folder "
                             "ZQV_PLUGIN_DIR names, else in zqv/plugins beside the host runtime "
                             "library)"
                           : "");
      // The first failure ends the run. Descriptions are printed only after the loop, so standard
      // output stays empty even when earlier bundles loaded.
      return 1;
    }
  }
  if (version) {
    // %g keeps six significant digits, so 1234567 is shown as 1.23457e+06.
    std::printf("host version: %g\n", *version);
  } else {
    std::printf("host version: none\n");
  }
  for (const auto& info : runtime.classes()) describe(info);
  return 0;
}
