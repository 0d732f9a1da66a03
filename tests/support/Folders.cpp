/*
 * Walks the tree with the error-code forms of the iterator, so a folder that cannot be opened
 * yields an empty list.
 */
#include "tests/support/Folders.h"

namespace zqv::test {

std::vector<std::string> folderContents(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), folder).string());
  }
  return out;
}

}  // namespace zqv::test
