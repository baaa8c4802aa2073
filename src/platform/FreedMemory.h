#pragma once

// What the process frees goes back to the system when a cast or a preview ends, so a desktop
// left open after use costs what a fresh one does.

// Called once at start, before any thread but the main one: every thread allocates from one
// heap. The allocator's per-thread heaps keep the top of what a finished cast's threads freed
// for good (only the shared heap's top can be given back), and the threads of a cast are few.
void shareOneHeapAcrossThreads();

// Gives back to the system the free pages of the heap (its top and whole free pages inside it).
void returnFreedMemory();
