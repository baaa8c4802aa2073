#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

class QAction;
class QMenu;
class QMenuBar;

// The application's main menu in the main window's menu bar: About, device name, how cast
// invitations are accepted, keep aspect ratio, touch-back, log export and Quit. Allow back
// control, Help and Report issue are built but not shown: they have no action. It edits the same stored settings as the pages' gear menus and follows their
// changes through the set-change notifications.
class MainMenu : public QObject {
    Q_OBJECT
public:
    // Builds the items into bar (not owned).
    explicit MainMenu(QMenuBar* bar, QObject* parent = nullptr);

    // Titles and check marks from the stored settings (start-up); stores "true" for a missing
    // cast-request setting.
    void initMenus();
    // Titles every item from the current language.
    void resetUIText();

    void aboutClickAction();
    void deviceNameClickAction();
    void castRequestSub_autoAcceptClickAction();
    void castRequestSub_needAuthClickAction();
    void allowBackControlClickAction() {}
    void maintainAspectRatio();
    void touchBackAction();
    void helpSubItemClickAction() {}
    void reportIssueClickAction() {}
    void getLogsItemClickAction();

    // The observers of the gear menus' notifications.
    void castRequestSetChange();
    void maintainAspectRatioSetChange();
    void touchBackSetChange();

    // Where the log export goes (tests keep the file manager closed).
    void setLogExport(std::function<void()> exportLogs) { exportLogs_ = std::move(exportLogs); }

    // The outlets.
    QMenu* appMenu = nullptr;
    QAction* about = nullptr;
    QAction* deviceName = nullptr;
    QAction* castRequest = nullptr;
    QMenu* castRequest_subMenu = nullptr;
    QAction* castRequest_subMenuAutoAccept = nullptr;
    QAction* castRequest_subMenuNeedAuth = nullptr;
    QAction* allowBackControl = nullptr;
    QAction* maintainAspectRatioItem = nullptr;
    QAction* touchBack = nullptr;
    QAction* getLogs = nullptr;
    QAction* quit = nullptr;
    QMenu* helpMenu = nullptr;
    QAction* help = nullptr;
    QAction* helpSubItem = nullptr;
    QAction* reportIssue = nullptr;

signals:
    // The Quit item.
    void quitRequested();

private:
    // "true" ticks auto-accept, "false" ticks ask-first; any other text changes nothing.
    // Returns whether the text was one of the two.
    bool applyAutoAccept(const QString& text);

    std::function<void()> exportLogs_;
    // The marks as this menu last set them (a checkable item toggles itself before its action).
    bool aspectOn_ = false;
    bool touchBackOn_ = false;
};
