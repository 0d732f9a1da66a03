// Marks what the platform's shared library exports. Everything else in it stays hidden.
#pragma once
#define ZQV_PLATFORM_API __attribute__((visibility("default")))
