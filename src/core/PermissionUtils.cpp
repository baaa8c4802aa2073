/*
 * Answers permission questions partly with constants and partly by asking
 * ScreenRecordingPermission::current(). isScreenRecordingGranted() is fixed at true while
 * canRecordScreen() passes on the live answer, so the two can differ. The open functions return
 * nothing to the caller; where there is nothing to open they only write a log line.
 */
#include "core/PermissionUtils.h"

#include "platform/Log.h"
#include "platform/ScreenRecordingPermission.h"

#include <QProcess>
#include <QStandardPaths>

bool PermissionUtils::isHidPermissionGranted() { return true; }

bool PermissionUtils::canRecordScreen() { return ScreenRecordingPermission::current().canRecordScreen(); }

bool PermissionUtils::isScreenRecordingGranted() { return true; }

bool PermissionUtils::screenRecordingPromptFollows() { return ScreenRecordingPermission::current().promptNotice().beforePrompt; }

void PermissionUtils::openInputMonitoring() {
    QVLogInfo("no input-monitoring settings to open: the system does not gate input events");
}

void PermissionUtils::openScreenRecording() {
    // On a Wayland desktop the portal's dialog is where the permission is given.
    if (screenRecordingPromptFollows()) {
        ScreenRecordingPermission::current().showScreenRecordingPrompt();
        return;
    }
    QVLogInfo("no screen-recording settings to open: the system does not gate screen capture");
}

void PermissionUtils::openSecurityGeneral() { QVLogInfo("no general security settings pane on this system"); }

void PermissionUtils::openKeyBoardSetting() {
    // GNOME keeps the on-screen keyboard switch in its accessibility panel.
    const QString tool = QStandardPaths::findExecutable("gnome-control-center");
    // findExecutable gives an empty text when the tool is not on the PATH, and startDetached gives
    // false when it cannot be launched; both cases fall through to the warning.
    if (!tool.isEmpty() && QProcess::startDetached(tool, {"universal-access"})) return;
    QVLogWarn("no on-screen keyboard settings found to open");
}
