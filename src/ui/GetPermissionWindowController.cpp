#include "ui/GetPermissionWindowController.h"

#include "cast/RemoteController.h"
#include "core/LanguageManager.h"
#include "core/PermissionUtils.h"
#include "core/QuorviGlobal.h"
#include "platform/Log.h"
#include "platform/Window.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"

#include <QLabel>
#include <QVBoxLayout>

GetPermissionWindowController& GetPermissionWindowController::sharedGetPermissionWindow() {
    return sharedTipWindow<GetPermissionWindowController>();
}

GetPermissionWindowController::GetPermissionWindowController(QWidget* parent)
    : WindowController(QStringLiteral("GetPermissionWindowController"), parent) {
    const TipWindowParts tip = buildTipWindow(this, {
        .icon = QStringLiteral(":/icons/ic_permission.svg"),
        .iconSize = 48,
        .iconView = &getPermission_imageView,
        .texts = {{&getPermission_title, 16, true}, {&getPermission_text, 13}},
        .buttons = {{&getPermission_openButton, TipButtonRole::Primary,
                     [this] { getPermission_openButtonClickAction(); }},
                    {&getPermission_closeButton, TipButtonRole::Secondary,
                     [this] { getPermission_denyButtonClickAction(); }}},
    });
    getPermission_imageView->setObjectName(QStringLiteral("getPermission_imageView"));
    // A button that could open nothing is not offered; callers set the identifier at any time.
    connect(getPermission_openButton, &QObject::objectNameChanged, this, [this] { refreshOpenButton(); });
    layoutAsDialog(tip.leading, tip.body, tip.buttons, 460);
    getPermission_openButton->setVisible(false);
    windowDidLoad();
}

void GetPermissionWindowController::windowDidLoad() {
    setWhiteBackground();
    refreshOpenButton();
}

void GetPermissionWindowController::refreshOpenButton() {
    const QString id = getPermission_openButton->objectName();
    getPermission_openButton->setVisible(hasSettingsToOpen(id));
    // A notice of what cannot be had here asks nothing: it informs, and OK closes it.
    const bool notice = id == QLatin1String(kRemoteControlUnavailableNotice);
    AppStyle::setIcon(getPermission_imageView,
                      notice ? QStringLiteral(":/icons/ic_info.svg") : QStringLiteral(":/icons/ic_permission.svg"), 48);
    getPermission_closeButton->setTitle(
        QVLocalized(notice ? QStringLiteral("ConfirmButton") : QStringLiteral("CancelButton_Invitate")));
    // Where the system's own dialog follows, the button goes on to it.
    const bool dialogFollows = id == QLatin1String(kGetPermissionCaptureScreen) && PermissionUtils::screenRecordingPromptFollows();
    getPermission_openButton->setTitle(QVLocalized(dialogFollows ? QStringLiteral("GetPermission_Button_Continue")
                                                                 : QStringLiteral("GetPermission_OpenButtonTitle")));
}

void GetPermissionWindowController::showEvent(QShowEvent* event) {
    // The same identifier may be set again after the system's answer changed, and the language
    // may have changed since the window was made.
    windowDidLoad();
    WindowController::showEvent(event);
}

void GetPermissionWindowController::getPermission_openButtonClickAction() {
    const QString id = getPermission_openButton->objectName();
    if (id == QLatin1String(kGetPermissionRemoteControl)) {
        PermissionUtils::openInputMonitoring();
    } else if (id == QLatin1String(kGetPermissionCaptureScreen)) {
        PermissionUtils::openScreenRecording();
    }
    close();
}

void GetPermissionWindowController::getPermission_denyButtonClickAction() {
    close();
    emit declined();
}

bool GetPermissionWindowController::hasSettingsToOpen(const QString& identifier) {
    // Neither synthetic input nor screen capture is granted through a settings pane here: input
    // needs the display server's XTEST extension, capture needs nothing on X11 and the portal's
    // own dialog on Wayland.
    return identifier == QLatin1String(kGetPermissionCaptureScreen) && PermissionUtils::screenRecordingPromptFollows();
}

void GetPermissionWindowController::presentForRemoteControl(const QString& title, const QString& text,
                                                            const QString& openButtonIdentifier) {
    GetPermissionWindowController& w = sharedGetPermissionWindow();
    w.getPermission_title->setText(title);
    w.getPermission_text->setText(text);
    w.getPermission_openButton->setObjectName(openButtonIdentifier);
    w.adjustSize();
    // The receiver's touches bring it, whatever the user is doing meanwhile.
    w.showAs(Showing::KeyWhileActive, QuorviGlobal::getOnlyWindow());
    w.setLevel(kFloatingWindowLevel);
}

void GetPermissionWindowController::installForRemoteControl() {
    RemoteController::setPermissionWindowPresenter(&GetPermissionWindowController::presentForRemoteControl);
}
