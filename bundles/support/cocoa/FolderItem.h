// Folder items as file URLs, and the plug-in's diagnostic trace.
#pragma once

#include <cstdint>

#include "zqv/foundation.h"
#include "zqv/plugin_abi.h"

// Writes one trace line through DebugStr: "ZQV Debug: ", the text (when not null), then, when
// `count` is greater than 0, " <" and the first min(count, 9) numbers separated by ", ", then
// ">". The output shows at most the first 255 bytes of the line.
void DebugTrace(const char* text, std::int32_t count, std::int32_t n1 = 0, std::int32_t n2 = 0,
                std::int32_t n3 = 0, std::int32_t n4 = 0, std::int32_t n5 = 0, std::int32_t n6 = 0,
                std::int32_t n7 = 0, std::int32_t n8 = 0, std::int32_t n9 = 0);

// A new file URL for the item, found by three strategies in turn: the item's own file
// reference; its folder's reference with its leaf name appended; its FSSpec made into a file
// reference. Nil when none works. Traces every step.
CFURLRef MakeCFURLfromFolderItem(HostFolderItem item);
// The same URL, autoreleased.
id MakeNSURLfromFolderItem(HostFolderItem item);
