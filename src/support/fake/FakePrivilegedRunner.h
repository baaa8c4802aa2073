#pragma once

#include "support/PrivilegedRunner.h"

#include <deque>

// Records every step it is asked to run and answers from a script of outcomes (succeeded when
// the script is empty), at once.
class FakePrivilegedRunner : public PrivilegedRunner {
public:
    void run(const AdminStep& step, Done done) override {
        steps.push_back(step);
        AdminOutcome o;
        o.status = AdminOutcome::Status::Succeeded;
        o.exitCode = 0;
        if (!outcomes.empty()) {
            o = outcomes.front();
            outcomes.pop_front();
        }
        if (done) done(o);
    }

    static AdminOutcome outcome(AdminOutcome::Status status, int exitCode) {
        AdminOutcome o;
        o.status = status;
        o.exitCode = exitCode;
        return o;
    }

    std::vector<AdminStep> steps;
    std::deque<AdminOutcome> outcomes;
};
