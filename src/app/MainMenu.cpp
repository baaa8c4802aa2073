/*
 * Builds the application and help menus and keeps their ticks in step with the stored settings.
 * The constructor creates the items without texts; initMenus() has to follow to set texts and
 * ticks and to store a default for invitations. A click changes the tick and the setting together,
 * while the SetChange methods read a setting again after it was changed elsewhere.
 */
#include "app/MainMenu.h"

#include "core/LanguageManager.h"
#include "core/LogArchive.h"
#include "core/QuorviGlobal.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "ui/PageSettingsMenu.h"
#include "ui/TransientNotice.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

namespace {

// Adds an item with an empty text, which resetUIText() fills in later. The context object ends the
// connection when it is destroyed, so the action cannot run on a deleted menu. An empty action
// leaves the item unconnected.
QAction* addItem(QMenu* menu, const char* name, QObject* context, std::function<void()> action) {
    QAction* item = menu->addAction(QString());
    item->setObjectName(QLatin1String(name));
    if (action) QObject::connect(item, &QAction::triggered, context, [action = std::move(action)] { action(); });
    return item;
}

QString withBundleName(const char* key) { return QVFilled(QVLocalized(QLatin1String(key)), BundleInfo::bundleName()); }

}  // namespace

MainMenu::MainMenu(QMenuBar* bar, QObject* parent)
    : QObject(parent), exportLogs_([] { Notices::exportLogs(); }) {
    appMenu = bar->addMenu(BundleInfo::bundleName());
    appMenu->setObjectName(QStringLiteral("appMenu"));
    about = addItem(appMenu, "about", this, [this] { aboutClickAction(); });
    appMenu->addSeparator();
    deviceName = addItem(appMenu, "deviceName", this, [this] { deviceNameClickAction(); });
    castRequest_subMenu = appMenu->addMenu(QString());
    castRequest_subMenu->setObjectName(QStringLiteral("castRequest_subMenu"));
    // A submenu appears in its parent through its own action, so the text of the entry is set on
    // that action.
    castRequest = castRequest_subMenu->menuAction();
    castRequest->setObjectName(QStringLiteral("castRequest"));
    castRequest_subMenuAutoAccept =
        addItem(castRequest_subMenu, "castRequest_subMenuAutoAccept", this, [this] { castRequestSub_autoAcceptClickAction(); });
    castRequest_subMenuNeedAuth =
        addItem(castRequest_subMenu, "castRequest_subMenuNeedAuth", this, [this] { castRequestSub_needAuthClickAction(); });
    // The two items are not in an exclusive group; applyAutoAccept() keeps exactly one of them
    // ticked.
    castRequest_subMenuAutoAccept->setCheckable(true);
    castRequest_subMenuNeedAuth->setCheckable(true);
    allowBackControl = addItem(appMenu, "allowBackControl", this, [this] { allowBackControlClickAction(); });
    maintainAspectRatioItem = addItem(appMenu, "maintainAspectRatio", this, [this] { maintainAspectRatio(); });
    maintainAspectRatioItem->setCheckable(true);
    touchBack = addItem(appMenu, "touchBack", this, [this] { touchBackAction(); });
    touchBack->setCheckable(true);
    appMenu->addSeparator();
    getLogs = addItem(appMenu, "getLogs", this, [this] { getLogsItemClickAction(); });
    appMenu->addSeparator();
    // Only announces the wish to quit; whoever is connected to the signal decides what happens.
    quit = addItem(appMenu, "quit", this, [this] { emit quitRequested(); });
    quit->setShortcut(QKeySequence::Quit);

    helpMenu = bar->addMenu(QString());
    helpMenu->setObjectName(QStringLiteral("helpMenu"));
    help = helpMenu->menuAction();
    help->setObjectName(QStringLiteral("help"));
    helpSubItem = addItem(helpMenu, "helpSubItem", this, [this] { helpSubItemClickAction(); });
    reportIssue = addItem(helpMenu, "reportIssue", this, [this] { reportIssueClickAction(); });
    // These items have nothing to do here: a menu entry that does nothing only misleads.
    allowBackControl->setVisible(false);
    // Hiding the menu's own action takes the whole help menu off the bar, together with its two
    // items.
    help->setVisible(false);
}

void MainMenu::initMenus() {
    resetUIText();
    // setChecked() does not emit triggered, so restoring the ticks does not run the click actions
    // and flip the settings.
    aspectOn_ = MenuSettings::keepAspectTicked();
    maintainAspectRatioItem->setChecked(aspectOn_);
    touchBackOn_ = MenuSettings::touchBackTicked();
    touchBack->setChecked(touchBackOn_);
    const QString stored = MenuSettings::autoAcceptText();
    if (stored.isNull()) {
        // Nothing chosen yet: invitations are accepted without asking.
        UserDefaults::standard().setString(kClientAutoAcceptKey, QStringLiteral("true"));
        applyAutoAccept(QStringLiteral("true"));
    } else {
        applyAutoAccept(stored);
    }
}

// Sets texts only and leaves the ticks alone, so it can be called again after a change of
// language.
void MainMenu::resetUIText() {
    about->setText(withBundleName("QuorviMenuItem_About"));
    deviceName->setText(QVLocalized(QStringLiteral("QuorviMenuItem_DeviceName")));
    castRequest->setText(QVLocalized(QStringLiteral("QuorviMenuItem_CastRequest")));
    allowBackControl->setText(QVLocalized(QStringLiteral("QuorviMenuItem_AllowBackControl")));
    maintainAspectRatioItem->setText(QVLocalized(QStringLiteral("QuorviMenuItem_MaintainAspectRatio")));
    touchBack->setText(QVLocalized(QStringLiteral("QuorviMenuItem_TouchBack")));
    help->setText(QVLocalized(QStringLiteral("QuorviMenuItem_Help")));
    reportIssue->setText(QVLocalized(QStringLiteral("QuorviMenuItem_ReportIssue")));
    helpSubItem->setText(QVLocalized(QStringLiteral("QuorviMenuItem_Help")));
    // One text with the name in it: the word order is the language's own.
    quit->setText(withBundleName("QuorviMenuItem_Quit"));
    castRequest_subMenuAutoAccept->setText(QVLocalized(QStringLiteral("QuorviMenuSubItem_AutoAccept")));
    castRequest_subMenuNeedAuth->setText(QVLocalized(QStringLiteral("QuorviMenuSubItem_NeedAuth")));
    getLogs->setText(QVLocalized(QStringLiteral("QuorviMenuItem_Log")));
}

// Accepts exactly "true" or "false". Any other text, such as "True", returns false and leaves both
// the ticks and the global flag as they were. It does not store anything; the click actions do
// that themselves.
bool MainMenu::applyAutoAccept(const QString& text) {
    bool accept;
    if (text == QLatin1String("true")) {
        accept = true;
    } else if (text == QLatin1String("false")) {
        accept = false;
    } else {
        return false;
    }
    // Both ticks are set explicitly because Qt has already toggled the clicked item: a click on
    // the ticked one would otherwise leave neither ticked.
    castRequest_subMenuAutoAccept->setChecked(accept);
    castRequest_subMenuNeedAuth->setChecked(!accept);
    QuorviGlobal::setIsCastAutoAccept(accept);
    return true;
}

void MainMenu::aboutClickAction() { MenuSettings::openAboutWindow(QuorviGlobal::getOnlyWindow()); }

void MainMenu::deviceNameClickAction() { MenuSettings::openDeviceNameWindow(QuorviGlobal::getOnlyWindow()); }

void MainMenu::castRequestSub_autoAcceptClickAction() {
    UserDefaults::standard().setString(kClientAutoAcceptKey, QStringLiteral("true"));
    applyAutoAccept(QStringLiteral("true"));
}

void MainMenu::castRequestSub_needAuthClickAction() {
    UserDefaults::standard().setString(kClientAutoAcceptKey, QStringLiteral("false"));
    applyAutoAccept(QStringLiteral("false"));
}

// Flips the remembered state and brings the tick, the global flag and the stored setting along.
// The stored setting is flipped without being given a value, so aspectOn_ has to agree with it
// before the click.
void MainMenu::maintainAspectRatio() {
    aspectOn_ = !aspectOn_;
    maintainAspectRatioItem->setChecked(aspectOn_);
    QuorviGlobal::setIsKeepAspectRatio(aspectOn_);
    MenuSettings::flipKeepAspect();
    // The cast applies the new aspect at once.
    if (QuorviGlobal::getIsCasting()) NotificationCenter::defaultCenter().post(QStringLiteral("changeAspectAtCasting"));
}

void MainMenu::touchBackAction() {
    touchBackOn_ = !touchBackOn_;
    // Set from touchBackOn_ and not left to Qt's own toggle, so the tick follows the remembered
    // state.
    touchBack->setChecked(touchBackOn_);
    MenuSettings::flipTouchBack();
}

void MainMenu::getLogsItemClickAction() {
    // The export is held as a function, and an empty one makes the click do nothing.
    if (exportLogs_) exportLogs_();
}

// Unlike initMenus(), this stores no default: when there is no valid text, the ticks stay as they
// are.
void MainMenu::castRequestSetChange() { applyAutoAccept(MenuSettings::autoAcceptText()); }

void MainMenu::maintainAspectRatioSetChange() {
    // The remembered state has to be refreshed along with the tick, because the next click inverts
    // it. If it stayed false after the setting was turned on elsewhere, that click would turn it
    // on again instead of off.
    aspectOn_ = MenuSettings::keepAspectTicked();
    maintainAspectRatioItem->setChecked(aspectOn_);
}

void MainMenu::touchBackSetChange() {
    // Read again for the same reason: touchBackAction() starts from this value.
    touchBackOn_ = MenuSettings::touchBackTicked();
    touchBack->setChecked(touchBackOn_);
}
