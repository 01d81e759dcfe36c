// What a board action asks the developer's chat to run. The engine builds
// the typed command from it and the wire carries it by name
// (net/wire_actions.h); it sits here, below both, so that neither turns it
// back into text to compare.
#pragma once

namespace orvane {

enum class ActionKind { Dispatch, Approve, Discard, Notify };

}  // namespace orvane
