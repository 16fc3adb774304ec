// Running test code at an exact point inside a call that lets pending messages run.
#pragma once

#include <functional>

namespace KorvexLib {

// Runs `action` from the `pass`-th pass of pending messages from now (1: the next one). A
// posted message is handled by the next pass, and one it posts in turn by the pass after
// that, so a call that runs the loop twice can be entered in its first or second pass.
void RunInPass(int pass, std::function<void()> action);

// Whether the action given to RunInPass has not run yet.
bool PassActionWaiting();

}  // namespace KorvexLib
