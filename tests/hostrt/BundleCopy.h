// A private copy of a plug-in bundle, for tests that need a bundle's records as stored: dlopen
// gives each copy its own records, so no earlier registration has converted them or written
// into them.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace bundle_test {

// Copies the bundle at `path` into this test program's folder of copies and answers the copy's
// path. Each call makes a new copy. The folder is removed when the program ends (a loaded bundle
// may lose its file).
inline std::string privateCopy(const std::string& path) {
  namespace fs = std::filesystem;
  static int serial = 0;
  static const struct CopiesDir {
    fs::path path = fs::temp_directory_path() / ("zqv-bundles-" + std::to_string(getpid()));
    ~CopiesDir() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } copies;
  fs::create_directories(copies.path);
  fs::path copy =
      copies.path / (std::to_string(++serial) + "-" + fs::path(path).filename().string());
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  return copy.string();
}

}  // namespace bundle_test
