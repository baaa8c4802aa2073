// The connected page's two buttons that turn the connection around: the preview of the
// receiver's screen and the receiver's camera. They exclude each other.
#include "session/ConnectSucceedViewController.h"

#include "core/DataManage.h"
#include "core/QuorviGlobal.h"
#include "platform/Log.h"
#include "preview/HostPreviewPresenter.h"
#include "session/PageWidgets.h"
#include "ui/FlatButton.h"
#include "ui/MasterControlWarnWindowController.h"

#include <QToolButton>

namespace {

// Moderator preview modes.
constexpr qint32 kPreviewForbidden = 0;
// Modes 1 and 2 take the same branch in the button's switch: both start the preview without asking
// the moderator.
constexpr qint32 kPreviewFree = 1;
constexpr qint32 kPreviewFreeToo = 2;
constexpr qint32 kPreviewAsk = 3;
// The moderator request code of a preview.
constexpr qint64 kRequestPreview = 9;

}  // namespace

// The checks run in a fixed order: a visible tip window swallows the press, a preview already
// counted as running is only brought to the front, a receiver with hardCodeState 0 is refused, and
// then the moderator mode decides. Without moderator support the preview starts directly.
void ConnectSucceedViewController::connectSucceed_ifpButtonClickAction() {
    if (MasterControlWarnWindowController::sharedInteractionTipWindow().isVisible()) return;
    if (QuorviGlobal::getIsHostPreview() > 0) {
        // Without a preview service the press ends here as well; only a service that answers false
        // lets the code go on to a new preview.
        if (!services_.preview || services_.preview->bringPreviewToFront(Showing::KeyWhileActive)) return;
        // No preview window is open any more, though its close was not heard: a new one opens.
        QVLogInfo("the preview {} is no longer open: a new one opens", QuorviGlobal::getIsHostPreview());
        // Cleared before the checks below, so even when one of them refuses the new preview,
        // byomBtnClickPack no longer takes one to be running.
        QuorviGlobal::setIsHostPreview(0);
    }
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    // A missing device is not refused here. The moderator branch needs a device too, so that press
    // falls through to the plain start at the end.
    if (device && device->hardCodeState == 0) {
        showWarning("IfpExitAbnormalTips", "ConfirmButton", "IfpForbid_forbid_hardCode");
        return;
    }
    if (isSupportMasterControl && device) {
        switch (device->mirrorModel) {
        case kPreviewForbidden:
            showWarning("Master_Forbid", "ConfirmButton", "cast_forbid");
            break;
        case kPreviewFree:
        case kPreviewFreeToo:
            startIfpOperator(1, Showing::KeyWhileActive);
            break;
        case kPreviewAsk:
            // A safe-mode receiver never asks its moderator.
            if (device->dravekSafetyVer) startIfpOperator(1, Showing::KeyWhileActive);
            else requestModeratorPermission(kRequestPreview, QString::fromLatin1(kIfpInitiativeRequestId));
            break;
        default:
            // A mode outside 0 to 3 ends the press with neither a warning nor a preview.
            break;
        }
        return;
    }
    startIfpOperator(1, Showing::KeyWhileActive);
}

// Only raises a preview that is counted as running. Unlike the button's press, it ignores the
// answer and neither resets the state nor opens a new window.
void ConnectSucceedViewController::judgeIfpReconnect() {
    // The reconnect is no doing of the user's.
    if (QuorviGlobal::getIsHostPreview() > 0 && services_.preview) services_.preview->bringPreviewToFront(Showing::KeyWhileActive);
}

void ConnectSucceedViewController::connectSucceed_byomBtnClickAction() { byomBtnClickPack(); }

void ConnectSucceedViewController::cast_byomBtnClickOperator() { byomBtnClickPack(); }

// Shared by the camera buttons of the connected page and the casting page, so both obey the same
// refusals before the toggle is reached.
void ConnectSucceedViewController::byomBtnClickPack() {
    if (QuorviGlobal::getIsHostPreview() > 0) {
        QVLogInfo("Current device is previewing, not support byom!");
        showWarning("Byom_Exclude_Reverse", "ConfirmButton", "forbid_byomExcludeReverse");
        return;
    }
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    // Only a known device can be refused here, either for not being Pro or for reporting
    // unSupportBYom; with no device the press goes on.
    if (device && (!device->isPro || device->unSupportBYom)) {
        showWarning("Byom_Basic_Tips", "ConfirmButton", "forbid_basic_byom");
        return;
    }
    if (!QuorviGlobal::getIsCamExInstalled()) {
        QVLogInfo("virtual camera device missing: showing how to get it");
        if (services_.showApproveCamTips) services_.showApproveCamTips();
        return;
    }
    if (!services_.camera) return;
    // The direction of the toggle comes from the service's own running state, not from the icon or
    // the stored button state.
    if (services_.camera->isBYOMCameraRuning()) {
        services_.camera->teardownCam();
        setByomButtons(0);
        services_.camera->closeBYOM(true, true);
        services_.camera->quitBYOM();
    } else {
        services_.camera->setupCam();
        setByomButtons(1);
        services_.camera->openBYOM(true, true);
    }
}

// Keeps four things in step: this page's icon, whether its button can be pressed, the global state
// and the casting page's button.
void ConnectSucceedViewController::setByomButtons(qint64 state) {
    QIcon icon;
    switch (state) {
    case 0:
        icon = PageWidgets::pairedIcon(QStringLiteral("ic_camera_close"), QStringLiteral("ic_camera_close_pressed"));
        break;
    case 1:
        icon = PageWidgets::pairedIcon(QStringLiteral("ic_camera_open"), QStringLiteral("ic_camera_open_pressed"));
        break;
    default:
        // Normalised before it is used further: a state of 5 becomes -1, so the button is disabled
        // and the global state and the casting page both get -1.
        state = -1;
        icon = PageWidgets::pairedIcon(QStringLiteral("ic_camera_disable"), QStringLiteral("ic_camera_disable"));
        break;
    }
    connectSucceed_byomBtn->setIcon(icon);
    connectSucceed_byomBtn->setEnabled(state >= 0);
    QuorviGlobal::setByomState(state);
    if (castViewController) castViewController->setCameraState(state);
}

// Acts on changes only: each value is compared with the last one stored, so a repeated report does
// nothing. Availability is handled before permission, because permission counts only while the
// camera is available.
void ConnectSucceedViewController::byomStatusChangedEvent(const ByomStateInfo* info) {
    if (!info) return;
    const qint64 rxAllow = info->rxAllow;
    const qint64 txAvailable = info->txAvailable;
    QVLogInfo("---------------byom status changed: allowd:{}, cameraAvalibale:{}", rxAllow, txAvailable);
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    const QString host = device ? device->mHostIp : QString();

    if (txAvailable != currentIsServerCameraAvaliable) {
        currentIsServerCameraAvaliable = txAvailable;
        if (txAvailable == 1) {
            setByomButtons(0);
        } else if (txAvailable == -1 || txAvailable == 0) {
            setByomButtons(-1);
            if (services_.camera) {
                if (services_.camera->isBYOMCameraRuning()) {
                    // The second argument is false only here, where the camera itself has become
                    // unavailable; the other closes on this page pass true.
                    services_.camera->closeBYOM(true, false);
                    services_.camera->quitBYOM();
                }
                // The camera session starts over.
                if (!host.isEmpty()) services_.camera->startBYOM(host);
            }
        }
    }
    // A permission change that comes while the camera is unavailable is not stored, so it still
    // counts later. With 1 stored, a report of rxAllow 0 and txAvailable 0 leaves the 1; the next
    // one with rxAllow 0 and txAvailable 1 enters this branch.
    if (txAvailable > 0 && rxAllow != currentIsServerByomAlled) {
        currentIsServerByomAlled = rxAllow;
        if ((rxAllow == -1 || rxAllow == 0) && services_.camera) {
            // Runs whether or not the camera is in use. The session is then started again if the
            // host is known, and the button stays enabled in its off state.
            services_.camera->teardownCam();
            setByomButtons(0);
            services_.camera->closeBYOM(true, true);
            services_.camera->quitBYOM();
            if (!host.isEmpty()) services_.camera->startBYOM(host);
        }
    }
}
