#pragma once

// Process-wide state that a fresh start puts back: installed facilities, shared objects' values,
// flags. Tests of one program share a process, and the test main runs every registered reset
// after each test, so that the next finds the state a new process would have.
//
// Each file that holds such state registers its own reset beside it, while static objects are
// initialised:
//     [[maybe_unused]] const bool kFooFreshStart = FreshStart::registerReset(&resetFoo);
// so a program that does not link that file neither holds nor resets its state. A reset may run
// before anything else of its file was used.
namespace FreshStart {

using Reset = void (*)();

// Adds reset once (a second registration of the same function is ignored). Returns true, for the
// initialiser above.
bool registerReset(Reset reset);

// Runs every registered reset once, in the order they were registered.
void resetAll();

}  // namespace FreshStart
