#include "session/ReceiveFileWindowController.h"

#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/FreshStart.h"
#include "platform/Log.h"
#include "platform/Window.h"
#include "session/AnswerCountdown.h"
#include "session/PageWidgets.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/TipWindowBuilder.h"
#include "ui/TransientNotice.h"

#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QUrl>
#include <QVBoxLayout>

namespace {

constexpr int kWindowWidth = 420;
// The receiver's name in the tip: RGB 225, 101, 73.
const char* const kServerNameColor = "#e16549";

// The shared window once it was asked for, else null (main thread).
ReceiveFileWindowController* g_shared = nullptr;

}  // namespace

ReceiveFileWindowController::FileNameLabel::FileNameLabel(QWidget* parent) : QLabel(parent) {
    // Its width comes from the window, never from the name.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// Cut in the middle, as the name's ends tell files apart and the extension tells what it is.
void ReceiveFileWindowController::FileNameLabel::setText(const QString& name) {
    full_ = name;
    setToolTip(name);
    fit();
}

void ReceiveFileWindowController::FileNameLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

void ReceiveFileWindowController::FileNameLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) fit();
}

void ReceiveFileWindowController::FileNameLabel::fit() {
    QLabel::setText(elideFileName(full_, fontMetrics(), contentsRect().width()));
}

ReceiveFileWindowController& ReceiveFileWindowController::sharedReceiveFileWindow() {
    ReceiveFileWindowController& window = sharedTipWindow<ReceiveFileWindowController>();
    g_shared = &window;
    return window;
}

void ReceiveFileWindowController::resetForTesting() {
    // First: what the transfer or the save sheet still reports reaches no page.
    delegate_ = nullptr;
    stopShowTimer();
    downloader.reset();
    if (saveDialog) delete saveDialog.data();
    updateUI(QString(), QString(), QString());
    receiveTipsLabel->clear();
    receiveFileNameLabel->setText(QString());
    receiverAddress_.clear();
}

ReceiveFileWindowController::ReceiveFileWindowController(QWidget* parent)
    : WindowController(QStringLiteral("ReceiveFileWindowController"), parent) {
    // The receiver's offer comes unasked: another application may hold the keyboard.
    setUsualShowing(Showing::Unasked);
    setWhiteBackground();

    receiveTipsLabel = new QLabel(this);
    receiveTipsLabel->setObjectName(QStringLiteral("receiveTipsLabel"));
    receiveTipsLabel->setFont(AppStyle::font(16));
    receiveTipsLabel->setWordWrap(true);
    receiveTipsLabel->setAlignment(Qt::AlignCenter);
    receiveTipsLabel->setTextFormat(Qt::RichText);
    receiveFileNameLabel = new FileNameLabel(this);
    receiveFileNameLabel->setObjectName(QStringLiteral("receiveFileNameLabel"));
    AppStyle::styleTextLabel(receiveFileNameLabel, 13);
    // A file name has no places to wrap at: it is elided instead.
    receiveFileNameLabel->setWordWrap(false);
    receiveFileNameLabel->setAlignment(Qt::AlignCenter);
    QPalette p = receiveFileNameLabel->palette();
    p.setColor(QPalette::WindowText, AppStyle::secondaryTextColor());
    receiveFileNameLabel->setPalette(p);

    const TipWindowParts tip = buildTipWindow(this, {
        .icon = QStringLiteral(":/icons/ic_receive_file.svg"),
        .iconSize = 48,
        .iconView = &icon_,
        .below = {receiveTipsLabel, receiveFileNameLabel},
        .buttons = {{&cancelBtn, TipButtonRole::Secondary, [this] { cancelBtnClickAction(); }},
                    {&saveBtn, TipButtonRole::Primary, [this] { saveBtnClickAction(); }}},
    });
    cancelBtn->setObjectName(QStringLiteral("cancelBtn"));
    saveBtn->setObjectName(QStringLiteral("saveBtn"));
    for (FlatButton* b : {cancelBtn, saveBtn}) b->setFixedSize(120, 34);
    layoutAsDialog(tip.leading, tip.body, tip.buttons, kWindowWidth);
    countdown_ = new AnswerCountdown(this);
    retranslate();
}

ReceiveFileWindowController::~ReceiveFileWindowController() = default;

void ReceiveFileWindowController::retranslate() {
    setWindowTitle(QVLocalized(QStringLiteral("ReceiveFile_Title")));
    cancelBtn->setTitle(QVLocalized(QStringLiteral("CancelButton")));
    if (countdown_ && countdown_->isRunning()) countdown_->refresh();
    saveBtn->setTitle(QVLocalized(QStringLiteral("ReceiveFile_Save")));
}

void ReceiveFileWindowController::updateUI(const QString& serverName, const QString& file, const QString& url) {
    if (serverName.isEmpty() || file.isEmpty() || url.isEmpty()) {
        fileName.clear();
        fileUrlStr.clear();
        currentServerName.clear();
        return;
    }
    retranslate();
    // The receiver's name is its own text, shown as such (escaped), in the accent of the tip.
    const QString name = QStringLiteral("<span style=\"color:%1\">%2</span>")
                             .arg(QLatin1String(kServerNameColor), serverName.toHtmlEscaped());
    receiveTipsLabel->setText(QVFilled(QVLocalized(QStringLiteral("ReceiveFile_Tips")).toHtmlEscaped(), name));
    // Shown as it will be saved: a bidi override cannot make it read as another name.
    receiveFileNameLabel->setText(safeFileName(file));
    // A tip that wraps into more lines needs a taller window.
    adjustSize();
    fileName = file;
    fileUrlStr = url;
    currentServerName = serverName;
}

void ReceiveFileWindowController::showWindow(QObject* sender) {
    WindowController::showWindow(sender);
    stopShowTimer();
    startShowTimer();
}

void ReceiveFileWindowController::startShowTimer() {
    showTimer = Clock::current().createTimer();
    showTimer->start(kAnswerWaitMs, false, [this] { showTimerOutPack(); });
    // Unanswered, the offer goes unsaved: the cancel button counts down.
    countdown_->start(cancelBtn, [] { return QVLocalized(QStringLiteral("CancelButton")); }, kAnswerWaitMs);
}

void ReceiveFileWindowController::stopShowTimer() {
    showTimer.reset();
    countdown_->stop();
}

void ReceiveFileWindowController::closeEvent(QCloseEvent* event) {
    countdown_->stop();
    WindowController::closeEvent(event);
}

bool ReceiveFileWindowController::isAnswerTimerRunning() const { return showTimer && showTimer->isActive(); }

void ReceiveFileWindowController::showTimerOutPack() {
    if (delegate_) delegate_->buttonClickEvent(2);
    const bool shown = isVisible();
    close();
    if (shown) countdown_->shieldClosedArea();
}

void ReceiveFileWindowController::cancelBtnClickAction() {
    stopShowTimer();
    if (delegate_) delegate_->buttonClickEvent(0);
    close();
}

bool ReceiveFileWindowController::isAcceptableDownloadURL(const QString& url, const QString& receiverAddress) {
    const QUrl u(url, QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) return false;
    return !receiverAddress.isEmpty() && u.host() == receiverAddress;
}

namespace {

// The longest part of text, cut between two characters as a reader sees them, that takes at most
// maxBytes in UTF-8.
QString utf8Prefix(const QString& text, qsizetype maxBytes) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype fits = 0;
    qsizetype bytes = 0;
    for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary()) {
        bytes += text.mid(fits, at - fits).toUtf8().size();
        if (bytes > maxBytes) break;
        fits = at;
    }
    return text.left(fits);
}

}  // namespace

QString ReceiveFileWindowController::elideFileName(const QString& name, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(name) <= width) return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    const int room = width - metrics.horizontalAdvance(extension);
    if (!extension.isEmpty() && room >= width / 2) {
        const QString stem = metrics.elidedText(name.left(dot), Qt::ElideMiddle, room);
        if (!stem.isEmpty()) return stem + extension;
    }
    return metrics.elidedText(name, Qt::ElideMiddle, width);
}

QString ReceiveFileWindowController::safeFileName(const QString& offered) {
    QString name = offered;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.section(QLatin1Char('/'), -1);
    QString clean;
    for (const QChar c : name) {
        // Control and format characters (the bidi overrides among them) could make the name
        // read as something else; line and paragraph separators do not belong in one either.
        // The joiners stay: scripts and emoji are written with them.
        const QChar::Category k = c.category();
        const bool joiner = c.unicode() == 0x200C || c.unicode() == 0x200D;
        if (k != QChar::Other_Control && (k != QChar::Other_Format || joiner) && k != QChar::Separator_Line &&
            k != QChar::Separator_Paragraph)
            clean += c;
    }
    clean = clean.trimmed();
    while (clean.startsWith(QLatin1Char('.'))) clean.remove(0, 1);  // no "..", no hidden file
    if (clean.isEmpty()) clean = QStringLiteral("download");
    if (clean.toUtf8().size() > kMaxFileNameBytes) {
        // The extension stays (when it is a short one), the rest is cut.
        const qsizetype dot = clean.lastIndexOf(QLatin1Char('.'));
        QString suffix = dot > 0 ? clean.mid(dot) : QString();
        if (suffix.toUtf8().size() > kMaxFileNameBytes / 4) suffix.clear();
        const QString stem = suffix.isEmpty() ? clean : clean.left(dot);
        clean = utf8Prefix(stem, kMaxFileNameBytes - suffix.toUtf8().size()).trimmed() + suffix;
    }
    return clean;
}

void ReceiveFileWindowController::saveBtnClickAction() {
    stopShowTimer();
    close();
    const Window* main = QuorviGlobal::getOnlyWindow();
    QFileDialog* dialog = PageWidgets::fileDialog(const_cast<Window*>(main), QVLocalized(QStringLiteral("ReceiveFile_SaveTitle")),
                                                  QStringLiteral("receiveFileSaveDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    dialog->setDirectory(folder);
    // A name that is taken is proposed as its numbered variant; choosing the taken one replaces it.
    dialog->selectFile(QFileInfo(QVSessionDownloader::numberedVariant(folder + QLatin1Char('/') + safeFileName(fileName))).fileName());
    saveDialog = dialog;
    connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        const QStringList chosen = dialog->selectedFiles();
        if (result != QDialog::Accepted || chosen.isEmpty()) {
            if (delegate_) delegate_->buttonClickEvent(0);
            return;
        }
        const QString path = chosen.first();
        // The dialog asked before returning a name that exists: the user chose to replace it.
        saveChosen(path, QFileInfo::exists(path));
    });
    // The answer to the user's Save: it takes the keyboard the closing offer hands on, and none
    // from another application the user turned to meanwhile.
    presentWindow(dialog, Showing::KeyWhileActive, [dialog] { dialog->open(); });
}

void ReceiveFileWindowController::saveChosen(const QString& chosenPath, bool replace) {
    if (delegate_) delegate_->buttonClickEvent(1);
    // The name the user typed is the user's: only the offered one is cleaned (when proposed).
    const QFileInfo chosen(chosenPath);
    const QString path = chosen.absolutePath() + QLatin1Char('/') + chosen.fileName();
    QVLogInfo("savePath ={}", path);
    if (!isAcceptableDownloadURL(fileUrlStr, receiverAddress_)) {
        QVLogWarn("download error: the offered URL is not http(s) from the receiver: {}", qvlog::peerData(fileUrlStr.toUtf8()));
        if (delegate_) delegate_->downloadStatChanged(0);
        Notices::fileSaved(false, QFileInfo(path).fileName());
        return;
    }
    downloader = QVSessionDownloader::downloadWithURLString(
        fileUrlStr, path, [](quint64 total) { QVLogInfo("totalSize={}", total); },
        [](quint64 chunk, quint64, quint64 done) { QVLogDebug("progress={},alreadyDownloadLength = {}", chunk, done); },
        [this, path](const OptionalError& error) {
            if (error) {
                if (error->code == QVSessionDownloader::kCancelledCode) {
                    QVLogInfo("cancel download by user self");
                    return;
                }
                QVLogWarn("download error:{}", describe(error));
                if (delegate_) delegate_->downloadStatChanged(0);
                Notices::fileSaved(false, QFileInfo(path).fileName());
                return;
            }
            QVLogInfo("{download end--------------}");
            const QString saved = downloader ? downloader->finalPath() : QString();
            const bool there = !saved.isEmpty() && QFileInfo::exists(saved);
            if (!there) QVLogWarn("download did finish ,but file not exitst");
            if (delegate_) delegate_->downloadStatChanged(1);
            // The user hears where it really is: a taken name was saved as its numbered variant.
            Notices::fileSaved(there, QFileInfo(there ? saved : path).fileName());
        });
    downloader->setReplaceExisting(replace);
    downloader->start();
}

namespace {
// No offer, no answer counting down, no transfer. The window is not made for this.
[[maybe_unused]] const bool kReceiveFileWindowFreshStart = FreshStart::registerReset([] {
    if (g_shared) g_shared->resetForTesting();
});
}  // namespace
