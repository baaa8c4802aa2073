#pragma once

#include <QtGlobal>

// The connected page's hold on the receiver-screen preview windows (landscape and portrait).
// The page decides when a preview opens or closes; the preview side opens the window that fits
// the receiver's rotation, sends the start and stop commands and sets the process-wide preview
// type (QuorviGlobal::setIsHostPreview) while a window is open.
class HostPreviewPresenter {
public:
    virtual ~HostPreviewPresenter() = default;
    // Opens a preview of the current receiver: type 1 asked by the user, 2 by the moderator.
    virtual void startPreview(qint64 type) = 0;
    // Closes the landscape window, then the portrait one, where open.
    virtual void closePreviewWindows() = 0;
    // Drops the references to both windows (one of them is closing).
    virtual void forgetPreviewWindows() = 0;
    // The receiver reported its rotation (degrees).
    virtual void serverRotationChanged(qint64 rotation) = 0;
};
