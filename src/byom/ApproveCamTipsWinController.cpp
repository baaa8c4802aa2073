/*
 * Builds and drives the dialog about the virtual camera's driver. refresh() is the centre: it
 * reads the installer's state, picks the message and the confirm button's title, and records that
 * state. A click on the button then acts on the recorded state: it closes the window, starts a
 * load or reads the state again. Until setInstaller() has given an installer, the window shows the
 * texts for a missing driver and the button just closes it.
 */
#include "byom/ApproveCamTipsWinController.h"

#include "byom/CastCamExInstaller.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/Paths.h"
#include "platform/Window.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"

#include <QLabel>
#include <QPointer>

namespace {

QString withAppName(const char* key) { return QVFilled(QVLocalized(QString::fromLatin1(key)), BundleInfo::bundleName()); }

}  // namespace

ApproveCamTipsWinController& ApproveCamTipsWinController::sharedApproveCamTipWindow() {
    return sharedTipWindow<ApproveCamTipsWinController>();
}

ApproveCamTipsWinController::ApproveCamTipsWinController(QWidget* parent)
    : WindowController(QStringLiteral("ApproveCamTipsWinController"), parent) {
    // The label and button pointers are filled through the addresses given here, so this comes
    // before windowDidLoad(), whose refresh() uses them.
    const TipWindowParts tip = buildTipWindow(this, {
        .icon = QStringLiteral(":/icons/ic_camera_close.svg"),
        .texts = {{&tipsLabel}},
        .buttons = {{&cancelBtn, TipButtonRole::Secondary, [this] { cancelBtnClickAction(); }, "CancelButton_Invitate"},
                    {&confirmBtn, TipButtonRole::Primary, [this] { confirmBtnClickAction(); }}},
    });
    tipsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layoutAsDialog(tip.leading, tip.body, tip.buttons, 460);
    windowDidLoad();
}

void ApproveCamTipsWinController::windowDidLoad() {
    setWhiteBackground();
    setMovableByWindowBackground(true);
    refresh();
}

void ApproveCamTipsWinController::setInstaller(CastCamExInstaller* installer) {
    installer_ = installer;
    refresh();
}

void ApproveCamTipsWinController::showWindow(QObject* sender) {
    refresh();
    // Opened over the main window, as the other dialogs are.
    if (Window* main = QuorviGlobal::getOnlyWindow(); main && !isVisible()) showRelativeToWindow(main);
    else WindowController::showWindow(sender);
}

// A missing installer counts as Missing and not loading. Missing keeps the texts set before the
// switch, and LoadedWithoutDevice changes the message but keeps the "check again" button.
void ApproveCamTipsWinController::refresh() {
    const CamDrvState state = installer_ ? installer_->state() : CamDrvState::Missing;
    const bool loading = installer_ && installer_->isLoading();
    const char* tip = "GetPermission_Title_ApproveCam_Install";
    const char* button = "GetPermission_Button_CheckAgain";
    switch (state) {
    case CamDrvState::Installed:
        tip = "GetPermission_Title_ApproveCam_Ready";
        button = "ConfirmButton";
        break;
    case CamDrvState::Loadable:
        tip = "GetPermission_Title_ApproveCam_Load";
        button = "GetPermission_Button_LoadCamera";
        break;
    case CamDrvState::LoadedWithoutDevice:
        tip = "GetPermission_Title_ApproveCam_Reload";
        break;
    case CamDrvState::Missing:
        break;
    }
    shownState_ = int(state);
    tipsLabel->setText(withAppName(tip));
    confirmBtn->setTitle(QVLocalized(QString::fromLatin1(button)));
    confirmBtn->setEnabled(!loading);
    adjustSize();
}

// Goes by the state on display, not the installer's newest. If the texts tell of Missing and the
// driver has become Loadable since, the first click just refreshes and the second one loads.
void ApproveCamTipsWinController::confirmBtnClickAction() {
    if (!installer_) {
        close();
        return;
    }
    switch (CamDrvState(shownState_)) {
    case CamDrvState::Installed:
        close();
        return;
    case CamDrvState::Loadable:
        // The load may end after the window is destroyed; the QPointer is null then and the result
        // is ignored.
        installer_->loadCamDrv([window = QPointer<ApproveCamTipsWinController>(this)](bool installed) {
            if (!window) return;
            if (installed) window->close();
            else window->refresh();
        });
        // Disables the button while the installer reports the load as running, so that a second
        // click cannot start another.
        refresh();
        return;
    case CamDrvState::LoadedWithoutDevice:
    case CamDrvState::Missing:
        // The user may have acted meanwhile: show what holds now.
        refresh();
        return;
    }
}

void ApproveCamTipsWinController::cancelBtnClickAction() { close(); }
