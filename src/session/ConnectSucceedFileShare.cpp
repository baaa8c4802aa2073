// The connected page's file sharing (the gate, the chooser, the path the receiver opens) and
// its side of the receiver's file offers.
#include "session/ConnectSucceedViewController.h"

#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QVDeviceCommand.h"
#include "core/QuorviGlobal.h"
#include "platform/FreshStart.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Window.h"
#include "session/MasterControlRequestWindowController.h"
#include "session/PageWidgets.h"
#include "ui/MasterControlWarnWindowController.h"
#include "ui/TransientNotice.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStorageInfo>
#include <QUrl>

namespace {

// Where desktops mount removable volumes: /media/<user>/<name> and /run/media/<user>/<name>.
bool isRemovableMountPoint(const QString& mountPoint) {
    // Empty parts are skipped, so "/media/ann/USB" gives three parts, while "/" and an empty mount
    // string give none and count as not removable. The depth must match exactly: "/media/usb" has
    // only two parts and is treated as an ordinary folder.
    const QStringList parts = mountPoint.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() == 3 && parts[0] == QLatin1String("media")) return true;
    return parts.size() == 4 && parts[0] == QLatin1String("run") && parts[1] == QLatin1String("media");
}

// The folder of the file shared last in this run: the next chooser opens there.
QString& lastShareFolder() {
    // Handed out by reference, so the chooser's handler and the reset at the end can assign to it.
    static QString folder;
    return folder;
}

}  // namespace

// --- sharing a file -------------------------------------------------------------------------------------

void ConnectSucceedViewController::fileShareButtonClickPack() {
    // The gates run in order: cross-network refusal, a chooser already open, then the moderator's
    // mode. The device may be null here, so each later use depends on a check.
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (device && device->isCrossNetworkMode) {
        QVLogInfo("Current device is tvMirrorCrossNetworkMode, not support file share!");
        showWarning("FileShare_Cross_Forbid", "ConfirmButton", "forbid_fileshare_forCross");
        return;
    }
    // A second press while the chooser is up stops here, before another request could go to the
    // moderator.
    if (shareFilePanel && shareFilePanel->isVisible()) return;
    if (!isSupportMasterControl) {
        shareFileItemsPack();
        return;
    }
    // Without a device the mode is -1, which matches no branch below; that is why mode 2 can use
    // the device without a null check.
    const qint32 mode = device ? device->sendfileModel : -1;
    if (mode == 1) {
        shareFileItemsPack();
    } else if (mode == 0) {
        showWarning("Master_Forbid", "ConfirmButton", "fileShare_forbid");
    } else if (mode == 2) {
        if (device->dravekSafetyVer) {
            shareFileItemsPack();
        } else {
            // Nothing opens on this path: the press only sends the request.
            requestModeratorPermission(7, QString::fromLatin1(kFileShareInitiativeRequestId));
        }
    }
    // Any other mode (the waiting room included) does nothing.
}

// The visibility check is repeated here so that a direct call cannot put a second chooser beside
// the first.
void ConnectSucceedViewController::shareFileItemsPack(Showing how) {
    if (shareFilePanel && shareFilePanel->isVisible()) return;
    if (fileTypes.isEmpty()) fileTypes = QuorviGlobal::getSupportedShareFileTypes();
    Window* main = QuorviGlobal::getOnlyWindow();
    QFileDialog* panel = PageWidgets::fileDialog(main, QVLocalized(QStringLiteral("FileShare_ChooseTitle")),
                                                 QStringLiteral("shareFilePanel"));
    // The chooser is not modal: the main window swallows the mouse instead (below).
    panel->setWindowModality(Qt::NonModal);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    // Not the process's working folder, which means nothing to the user.
    const QString folder = lastShareFolder();
    // The remembered folder may have been deleted or unmounted since the last share; then the
    // chooser falls back to the home folder.
    panel->setDirectory(!folder.isEmpty() && QFileInfo(folder).isDir() ? folder : Paths::home());
    QStringList patterns;
    // The types carry no dot: "pdf" becomes "*.pdf". Qt reads the space-separated patterns from
    // the parentheses of the filter built below.
    for (const QString& type : fileTypes) patterns << QStringLiteral("*.") + type;
    // The chooser matches extensions in any case (a Report.PDF is offered too). The filter shows
    // its name only: the hundred extensions would not fit.
    panel->setNameFilter(QStringLiteral("%1 (%2)").arg(QVLocalized(QStringLiteral("FileShare_FileFilter")),
                                                       patterns.join(QLatin1Char(' '))));
    panel->setOption(QFileDialog::HideNameFilterDetails);
    panel->setWindowFlag(Qt::WindowStaysOnTopHint);
    shareFilePanel = panel;
    QVLogInfo("Share items be clicked!!!");
    // This must be paired with the reset in the finished handler, which runs on accept and on
    // cancel alike; otherwise the main window would go on ignoring the mouse.
    QuorviGlobal::setIgnoreWindowMouseEvent(true);
    connect(panel, &QFileDialog::finished, this, [this, panel](int result) {
        const QStringList chosen = panel->selectedFiles();
        // The result has to be tested too: a file dialog can report a path even when the user
        // cancelled.
        if (result == QDialog::Accepted && !chosen.isEmpty()) {
            lastShareFolder() = QFileInfo(chosen.first()).absolutePath();
            shareFileChosen(chosen.first());
        }
        QuorviGlobal::setIgnoreWindowMouseEvent(false);
    });
    presentWindow(panel, how, [panel] { panel->open(); });
}

// The label becomes the first segment of the shared path for files outside removable volumes. Left
// empty, that segment would vanish: "//home/ann/a.pdf" is cleaned to "/home/ann/a.pdf".
QString ConnectSucceedViewController::bootVolumeName() {
    const QString label = QStorageInfo::root().name();
    return label.isEmpty() ? QStringLiteral("Root") : label;
}

QString ConnectSucceedViewController::fileURLForSharing(const QString& localFile) {
    const QString file = QFileInfo(localFile).absoluteFilePath();
    const QStorageInfo volume(file);
    const QString mount = volume.isValid() ? volume.rootPath() : QString();
    // The added slash keeps a mount at "/media/ann/USB" from matching a path under
    // "/media/ann/USB2".
    if (isRemovableMountPoint(mount) && file.startsWith(mount + QLatin1Char('/'))) {
        const QString name = QFileInfo(mount).fileName();
        // Keeps its leading slash, so it joins directly to the volume's name.
        const QString onVolume = file.mid(mount.size());
        return QString::fromLatin1(QUrl::fromLocalFile(QStringLiteral("/Volumes/") + name + onVolume).toEncoded());
    }
    return QString::fromLatin1(QUrl::fromLocalFile(file).toEncoded());
}

QString ConnectSucceedViewController::sharedPathForFileURL(const QString& fileUrl, const QString& bootVolume) {
    QString path;
    if (fileUrl.mid(8, 7) == QLatin1String("Volumes")) {
        path = fileUrl.mid(15);
    } else {
        path = QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(bootVolume)) + fileUrl.mid(7);
    }
    return QDir::cleanPath(path);
}

QString ConnectSucceedViewController::getMimeTypeByURL(const QString& url) {
    static const QHash<QString, QString> allMimeTypes = QuorviGlobal::getAllMimeType();
    const qsizetype dot = url.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return QStringLiteral("*/*");
    // The key includes the dot, as in ".pdf". When the last dot sits in a folder name, the key
    // runs on past it ("/v1.2/notes" gives ".2/notes"), and a key the table lacks yields the
    // catch-all type.
    return allMimeTypes.value(url.mid(dot), QStringLiteral("*/*"));
}

void ConnectSucceedViewController::shareFileChosen(const QString& localFile) {
    // The file itself, not a link that could later point elsewhere.
    const QString canonical = QFileInfo(localFile).canonicalFilePath();
    // The canonical path is empty when the file no longer exists, or when a link's target is
    // missing.
    if (canonical.isEmpty()) {
        QVLogWarn("the chosen file is gone: {}", localFile);
        Notices::fileShared(false, QFileInfo(localFile).fileName());
        return;
    }
    if (bootVol.isEmpty()) bootVol = bootVolumeName();
    const QString url = fileURLForSharing(canonical);
    const QString path = sharedPathForFileURL(url, bootVol);
    QuorviGlobal::setSharedFilePath(path);
    const QString mime = getMimeTypeByURL(url);
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    // The grant is registered before the open command goes out, so the server already knows the
    // file when the receiver reacts to the command.
    if (services_.fileServer) {
        SharedFileGrant grant;
        grant.peerAddress = device ? device->mHostIp : QString();
        grant.urlPath = path;
        grant.localFile = canonical;
        grant.mimeType = mime;
        // With no current device the requirement is switched on.
        grant.requireUriContainsPath = !device || device->dravekSafetyVer;
        services_.fileServer->shareFile(grant);
    }
    QVLogInfo("share file path = {}, mime = {}", path, mime);
    const bool sent = QVDeviceCommand::OpenFile(path, mime);
    if (!sent) QVLogWarn("the open command for the shared file did not go out: no control channel");
    // Shows the name the user picked, which for a link can differ from that of the file behind it.
    Notices::fileShared(sent, QFileInfo(localFile).fileName());
}

// --- receiving a file ------------------------------------------------------------------------------------

void ConnectSucceedViewController::requestShareFile(const QVariant& object) {
    // A variant that holds no map gives an empty one, and all three fields are then empty strings.
    const QVariantMap message = object.toMap();
    const QString url = message.value(QStringLiteral("requestShareFile")).toString();
    const QString mime = message.value(QStringLiteral("mime")).toString();
    const QString name = message.value(QStringLiteral("name")).toString();
    QVLogInfo("server share file name = {}, url = {}, mime = {}", qvlog::peerData(name.toUtf8()),
              qvlog::peerData(url.toUtf8()), qvlog::peerData(mime.toUtf8()));
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    const QString receiver = device ? device->mHostIp : QString();
    if (!url.isEmpty() && !ReceiveFileWindowController::isAcceptableDownloadURL(url, receiver)) {
        // Only the receiver's own http(s) files are taken.
        QVLogWarn("file offer refused: not an http(s) URL of the receiver {}", receiver);
        // The refusal is answered at once, through the same call that carries the user's own
        // choice in buttonClickEvent.
        moderator().replyShareFile(0);
        return;
    }
    // The window is shown from a queued call, by which time this page may be gone; the guarded
    // pointer turns that call into a no-op.
    QPointer<ConnectSucceedViewController> self(this);
    queued([self, url, name, receiver, device] {
        if (!self) return;
        auto& offer = ReceiveFileWindowController::sharedReceiveFileWindow();
        offer.setDelegate(self);
        self->receivesFileOffers_ = true;
        offer.setReceiverAddress(receiver);
        offer.setLevel(kFloatingWindowLevel);
        if (Window* main = QuorviGlobal::getOnlyWindow()) {
            offer.showRelativeToWindow(main);
            // The offer window is shared, so a new offer can arrive while an earlier one is still
            // showing; stopping the timer first gives the new one its full time.
            offer.stopShowTimer();
            offer.startShowTimer();
        } else {
            offer.showWindow();
        }
        // Uses the device captured when the offer arrived, so the name shown belongs to that offer
        // even if the current device has changed meanwhile.
        offer.updateUI(device ? device->mDevicename : QString(), name, url);
    });
}

void ConnectSucceedViewController::buttonClickEvent(qint64 value) { moderator().replyShareFile(value); }

void ConnectSucceedViewController::downloadStatChanged(qint64 value) { moderator().replyShareFileStatus(value); }

namespace {
// No file shared yet in this run.
[[maybe_unused]] const bool kLastShareFolderFreshStart = FreshStart::registerReset([] {
    // With the folder empty, the next chooser opens in the home folder again.
    lastShareFolder() = QString();
});
}  // namespace
