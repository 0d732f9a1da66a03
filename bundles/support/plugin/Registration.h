// Registration of a bundle's classes with the host.
#pragma once

#include "zqv/plugin_abi.h"

// Converts the record's instance method table to the compact form for a host older than 5.9
// (at most once per record), then hands the record itself to "PluginRegisterClass".
void RegisterClassWithHost(ClassDefinition* definition);
// Registers this bundle's classes, in order. Each bundle defines its own.
void RegisterPluginClasses();
