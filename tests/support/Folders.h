// Helpers that tests of several folders share: what a folder holds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zqv::test {

// Everything below `folder`, as paths relative to it, symbolic links not followed; empty when it
// does not exist.
std::vector<std::string> folderContents(const std::filesystem::path& folder);

}  // namespace zqv::test
