/*
 * Tells a close made by code from one made by the user through a flag raised only while the base
 * close() runs.
 */
#include "ui/AnsweringWindowController.h"

void AnsweringWindowController::close() {
    closingByProgram_ = true;
    WindowController::close();
    closingByProgram_ = false;
}

void AnsweringWindowController::closeEvent(QCloseEvent* event) {
    if (!closingByProgram_ && isVisible()) answerTitleBarClose();
    WindowController::closeEvent(event);
}
