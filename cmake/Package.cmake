# The Debian packages are made from debian/ (debhelper), not by CMake: scripts/package.sh builds
# them into out/. debhelper configures this project with the prefix /usr and the multiarch
# library folder, installs it with `cmake --install` and splits that into the packages.
