#pragma once

#include "session/QVSessionDownloader.h"
#include "ui/WindowController.h"

#include <QLabel>
#include <QPointer>
#include <memory>

class AnswerCountdown;
class FlatButton;
class QFileDialog;
class QFontMetrics;
class Timer;

// What the offer window reports to the connected page.
class ReceiveFileWinOperator {
public:
    virtual ~ReceiveFileWinOperator() = default;
    // 0 cancelled, 1 accepted, 2 not answered in time.
    virtual void buttonClickEvent(qint64 value) { (void)value; }
    // 0 the download failed, 1 it is done.
    virtual void downloadStatChanged(qint64 value) { (void)value; }
};

// The small window that shows a receiver's file offer and answers by itself after 10 s. Save
// asks where to put the file (a sheet over the main window) and downloads it there.
class ReceiveFileWindowController : public WindowController {
    Q_OBJECT
public:
    static constexpr qint64 kAnswerWaitMs = 10000;

    static ReceiveFileWindowController& sharedReceiveFileWindow();
    explicit ReceiveFileWindowController(QWidget* parent = nullptr);
    ~ReceiveFileWindowController() override;

    void setDelegate(ReceiveFileWinOperator* delegate) { delegate_ = delegate; }
    ReceiveFileWinOperator* delegate() const { return delegate_; }

    // Fills the window when all three are given; otherwise the texts stay, and the offer is
    // forgotten so that a save cannot fetch an earlier offer's file.
    void updateUI(const QString& serverName, const QString& file, const QString& url);
    // Shows the window and (re)starts the 10 s answer.
    void showWindow(QObject* sender = nullptr) override;
    void startShowTimer();
    void stopShowTimer();
    bool isAnswerTimerRunning() const;
    void showTimerOutPack();
    void cancelBtnClickAction();
    void saveBtnClickAction();

    // As made anew: no offer, no answer counting down, no save sheet, no transfer, no delegate.
    void resetForTesting();

    // The address the offered URL must come from (the connected receiver's).
    void setReceiverAddress(const QString& address) { receiverAddress_ = address; }
    // Whether a URL may be downloaded: http or https from the receiver's address.
    static bool isAcceptableDownloadURL(const QString& url, const QString& receiverAddress);
    // The longest name kept, in UTF-8 bytes: with its hidden partial file's additions and a
    // " (n)" variant it stays within the file system's 255.
    static constexpr qsizetype kMaxFileNameBytes = 200;
    // The offered name as a bare file name (no folders, no control or format characters, at
    // most kMaxFileNameBytes, the extension kept).
    static QString safeFileName(const QString& offered);
    // name as it fits in width on one line: a longer one loses characters from the middle of its
    // stem, the extension kept (unless it takes more than half the width).
    static QString elideFileName(const QString& name, const QFontMetrics& metrics, int width);

    // The offered name's label: whatever name is set on it is shown on one line, cut in its
    // middle to the label's width (the extension kept), and whole in the tooltip.
    class FileNameLabel final : public QLabel {
    public:
        explicit FileNameLabel(QWidget* parent);
        // Hides QLabel's: the name is fitted to the width, now and at every resize.
        void setText(const QString& name);

    protected:
        void resizeEvent(QResizeEvent* event) override;
        void changeEvent(QEvent* event) override;

    private:
        void fit();
        QString full_;
    };

    QLabel* receiveTipsLabel = nullptr;
    FileNameLabel* receiveFileNameLabel = nullptr;
    FlatButton* cancelBtn = nullptr;
    FlatButton* saveBtn = nullptr;
    QString fileName;
    QString fileUrlStr;
    QString currentServerName;
    // The save sheet while it is open.
    QPointer<QFileDialog> saveDialog;
    std::unique_ptr<QVSessionDownloader> downloader;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void saveChosen(const QString& path, bool replace);
    void retranslate();

    ReceiveFileWinOperator* delegate_ = nullptr;
    std::unique_ptr<Timer> showTimer;
    QString receiverAddress_;
    QLabel* icon_ = nullptr;
    // The seconds left until the offer answers itself, on the cancel button.
    AnswerCountdown* countdown_ = nullptr;
};
