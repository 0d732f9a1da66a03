// The user's private runtime folder of the platform, where the processes of one user that use
// the platform meet: the speaking lock's files and the engine workers' budget.
//
// The folder is "zqv-speech" under $XDG_RUNTIME_DIR when that is a folder of this user's with
// mode 0700, else under "zqv-<uid>" in $TMPDIR (or /tmp). Every step of the way must be a real
// folder (no symbolic link) of this user with mode 0700 (PrivateFolder.h), or the folder is not
// used: nobody else can enter it, put a file in it, or put a link or a folder of theirs in its
// place.
#pragma once

#include <string>

#include "internal/PrivateFolder.h"

namespace zqv::platform {

// Opens the folder, making the steps that are missing, with `where` set to the folder tried.
// Answers why it is not used when no such folder can be had.
StatusOr<Fd> openRuntimeFolder(std::string& where);

}  // namespace zqv::platform
