#pragma once

#include "ui/ButtonExpand.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>

class QAction;
class QMenu;
class QWidget;

// Posted after a settings menu changed a stored setting, so the other menus show the same marks.
inline constexpr const char* kCastRequestSetChangeNotification = "castRequestSetChange";
inline constexpr const char* kMaintainAspectRatioSetChangeNotification = "maintainAspectRatioSetChange";
inline constexpr const char* kTouchBackSetChangeNotification = "touchBackSetChange";
// "true": accept cast invitations without asking; "false": ask first.
inline constexpr const char* kClientAutoAcceptKey = "QuorviMacClientAutoAccept";

// The stored settings every settings menu shows, and how each of them is toggled. The main menu
// and the pages' gear menus share these so they can never disagree.
namespace MenuSettings {
// The keep-aspect item is ticked when the stored value is 0.
bool keepAspectTicked();
// The touch-back item is ticked when the stored text is "1".
bool touchBackTicked();
// The stored "QuorviMacClientAutoAccept" text (null when absent).
QString autoAcceptText();
// Flips the keep-aspect value (0 becomes 1, anything else 0), logs and returns the new value.
qint64 flipKeepAspect();
// Flips the touch-back text ("1" becomes "0", anything else "1"), logs and returns it.
QString flipTouchBack();

// The fixed native titles of the interface languages, in the order of QuorviGlobal::lanCodes().
const QStringList& languageTitles();
// A language item drawn in the font that fits its own name's script, not the interface
// language's: a tall Urdu or Arabic font would make every row tall.
void setLanguageTitleFont(QAction* item);
// The language submenu "langMenu" of every settings menu: "System Default", ticked when the
// stored "currentLanguage" is missing or empty, then one item per code (in the order of
// languageTitles()) ticked when it is the stored code. An item calls choose, in context, with
// its code; "System Default" with the empty text.
QMenu* languageMenu(QWidget* parent, const QStringList& codes, QObject* context,
                    std::function<void(const QString& code)> choose);
// Stores the code as "currentLanguage" and switches the interface to it, unless it is the stored
// one already.
void changeLanguage(const QString& code);

// The windows the settings menus open over their page's window. Until the subsystem that builds
// a window installs it, choosing its item only logs.
using WindowOpener = std::function<void(QWidget* over)>;
void setAboutWindowOpener(WindowOpener opener);
void setDeviceNameWindowOpener(WindowOpener opener);
void openAboutWindow(QWidget* over);
void openDeviceNameWindow(QWidget* over);
}  // namespace MenuSettings

// The settings (gear) menu of a connect page: About, device name, cast requests, keep aspect
// ratio, touch-back, log export and the interface language. It is rebuilt from the stored
// settings each time it opens, and every change is announced so the main menu follows.
// It answers the gear button's call for the page it was made for; the other calls do nothing.
class PageSettingsMenu : public QObject, public ButtonExpandOperator {
    Q_OBJECT
public:
    // page: the page whose gear opens the menu (its window is where the menu and the windows go).
    // gearIdentifier: the gear button's identifier on that page ("showViewSetButton", ...).
    PageSettingsMenu(QWidget* page, const QString& gearIdentifier);
    ~PageSettingsMenu() override;

    void searchView_buttonExpand_mouseDownOperator(const QMouseEvent& event) override;
    void showView_buttonExpand_mouseDownOperator(const QMouseEvent& event) override;
    void connectView_buttonExpand_mouseDownOperator(const QMouseEvent& event) override;
    void castView_buttonExpand_mouseDownOperator(const QMouseEvent& event) override;

    // Builds the menu afresh from the stored settings (kept as setButtonMenu()).
    QMenu* buildMenu();
    // Builds the menu and pops it up at (18, 210) of the window, measured from its lower left.
    void popUpMenu();
    QMenu* setButtonMenu() const;
    // The language item with its submenu of "System Default" and the 38 languages.
    QAction* languageItems(QMenu* parent);

    void aboutMenuItemAction();
    void nameMenuItemAction();
    void castRequest_autoAcceptMenuItemAction();
    void castRequest_needAuthMenuItemAction();
    void maintainAspectRatioAction();
    void touchBackAction();
    void logMenuItemAction();
    // Stores the code and switches the texts when it differs from the stored one.
    void changeLanguage(const QString& code);

    // Where the log export goes (tests keep the file manager closed).
    void setLogExport(std::function<void()> exportLogs) { exportLogs_ = std::move(exportLogs); }

private:
    void popUpFor(const QString& identifier);

    QPointer<QWidget> page_;
    QString gearIdentifier_;
    QPointer<QMenu> setButtonMenu_;
    std::function<void()> exportLogs_;
};
