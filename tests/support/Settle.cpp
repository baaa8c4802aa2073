#include "Settle.h"

#include "TestSupport.h"
#include "platform/SerialQueue.h"

#include <gtest/gtest.h>
#include <memory>

void settle() {
    // What runs may post more: five rounds reach the end of every chain the tests wait for.
    for (int round = 0; round < 5; ++round) {
        // Shared: a mark that comes too late finds it still there.
        auto reached = std::make_shared<bool>(false);
        dispatchMain([reached] { *reached = true; });
        if (!waitUntil([&reached] { return *reached; })) {
            ADD_FAILURE() << "the main thread did not get through what was posted to it";
            return;
        }
    }
}
