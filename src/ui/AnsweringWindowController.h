#pragma once

#include "ui/WindowController.h"

// A question window whose title-bar close is the user's answer, while a close by the program
// (the page's teardown, a timeout) answers nothing.
class AnsweringWindowController : public WindowController {
public:
    using WindowController::WindowController;

    // Closes without answering.
    void close();

protected:
    // What the title bar's close answers.
    virtual void answerTitleBarClose() = 0;
    void closeEvent(QCloseEvent* event) override;

private:
    bool closingByProgram_ = false;
};
