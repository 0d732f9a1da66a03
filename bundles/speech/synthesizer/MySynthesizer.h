// MyNSSpeechSynthesizer: the plug-in's subclass of the platform's NSSpeechSynthesizer, defined at
// run time. Each one is its own delegate and turns the platform's delegate callbacks into calls
// of the event handlers of its owning host object, `target`.
#pragma once

#include "zqv/objc.h"
#include "zqv/plugin_abi.h"

namespace speech {

// The class, defined at its first use once the platform's NSSpeechSynthesizer class can be
// found; nil while it cannot be.
Class MySynthesizerClass();

// Reads and writes the `target` instance variable of a MyNSSpeechSynthesizer. The target is held
// without a host hold.
HostObject TargetOf(id synthesizer);
void SetTarget(id synthesizer, HostObject target);

}  // namespace speech
