#pragma once

// Runs what was posted to the main thread so far, from it or from another thread, then what that
// posted in turn, for a few rounds (queued calls, completions, layout requests). It waits for no
// timer: those the tests advance with FakeClock.
void settle();
