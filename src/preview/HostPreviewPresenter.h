#pragma once

#include "platform/WindowShowing.h"

#include <QtGlobal>
#include <functional>

// The connected page's hold on the receiver-screen preview windows (landscape and portrait).
// The page decides when a preview opens or closes; the preview side opens the window that fits
// the receiver's rotation, sends the start and stop commands and sets the process-wide preview
// type (QuorviGlobal::setIsHostPreview) while a window is open.
class HostPreviewPresenter {
public:
    virtual ~HostPreviewPresenter() = default;
    // Opens a preview of the current receiver: type 1 asked by the user, 2 by the moderator. The
    // window comes as how says: its keys go to the receiver, so one the receiver brought takes
    // none meant for another application.
    virtual void startPreview(qint64 type, Showing how) = 0;
    // Closes the landscape window, then the portrait one, where open.
    virtual void closePreviewWindows() = 0;
    // Drops the references to both windows (one of them is closing).
    virtual void forgetPreviewWindows() = 0;
    // The receiver reported its rotation (degrees).
    virtual void serverRotationChanged(qint64 rotation) = 0;
    // Brings the open window (the one that fits the receiver's rotation) to the front, with the
    // keyboard as how says; false when no preview window is open.
    virtual bool bringPreviewToFront(Showing how) {
        (void)how;
        return false;
    }
    // The page's start of a preview (its gates and guards), which the window swap after a
    // rotation goes through (a window the program makes key); unset: the swap opens the window
    // itself.
    virtual void setPreviewStarter(std::function<void(qint64 type, Showing how)> starter) { (void)starter; }
};
