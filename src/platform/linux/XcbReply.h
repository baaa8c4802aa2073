#pragma once

#include <cstdlib>
#include <memory>

// An xcb reply (or error), freed with free() as xcb asks.
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;
