#include "zqv/host/PluginFolder.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "zqv/host/Runtime.h"

namespace zqv::host {

std::string defaultPluginFolder() {
  // The address of this function lies in the host runtime library, whichever program loaded it.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&defaultPluginFolder), &info) == 0 ||
      info.dli_fname == nullptr || info.dli_fname[0] == '\0')
    throw HostError(std::string("cannot find the host runtime library's own file; set ") +
                    kPluginFolderVariable + " to the folder of the plug-in bundles");
  std::error_code error;
  std::filesystem::path library = std::filesystem::canonical(info.dli_fname, error);
  if (error) library = std::filesystem::absolute(info.dli_fname, error);
  // In a build tree zqv/plugins is a link; the folder is named as it really is.
  const std::filesystem::path folder = library.parent_path() / "zqv" / "plugins";
  std::filesystem::path real = std::filesystem::weakly_canonical(folder, error);
  return (error ? folder : real).string();
}

std::string pluginFolder() {
  if (const char* folder = std::getenv(kPluginFolderVariable); folder && *folder) return folder;
  return defaultPluginFolder();
}

}  // namespace zqv::host
