// Where a host program finds the plug-in bundles.
//
// The bundles are installed in zqv/plugins beside the host runtime library (lib/zqv/plugins of
// an installed prefix, next to lib/libzqvhostrt.so). A build tree has the same folder, a link
// to its plugins folder. The environment variable ZQV_PLUGIN_DIR, when set and not empty, names
// another folder and is used instead.
#pragma once

#include <string>

namespace zqv::host {

// The environment variable that names the folder of the plug-in bundles.
inline constexpr const char* kPluginFolderVariable = "ZQV_PLUGIN_DIR";

// The folder of the plug-in bundles: ZQV_PLUGIN_DIR when set and not empty, else zqv/plugins
// beside the host runtime library's file (symbolic links resolved). Throws HostError when the
// library's own file cannot be found.
std::string pluginFolder();

// The folder pluginFolder() answers when ZQV_PLUGIN_DIR is not set.
std::string defaultPluginFolder();

}  // namespace zqv::host
