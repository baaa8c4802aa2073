/*
 * Builds a page's settings menu from the stored settings and carries out what is chosen in it. A
 * gear press reaches popUpFor, which compares identifiers and lets popUpMenu build a new menu and
 * open it at the gear. Chosen items call back into PageSettingsMenu, which changes the store
 * through MenuSettings or UserDefaults and, for cast requests, aspect ratio and touch-back, posts
 * a notification afterwards. The marks are computed only while building, so an existing menu
 * doesn't follow later changes. The About and device-name windows come from openers installed at
 * run time.
 */
#include "ui/PageSettingsMenu.h"

#include "platform/FreshStart.h"
#include "ui/ButtonExpand.h"
#include "ui/TransientNotice.h"

#include "core/LanguageManager.h"
#include "core/LogArchive.h"
#include "core/QuorviGlobal.h"
#include "core/settings.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

#include <QAction>
#include <QFont>
#include <QMenu>
#include <QWidget>

namespace {

// A function-local static is constructed on first use, so an opener can be installed during static
// initialization whatever the order of the source files. An empty function means that no window is
// installed.
MenuSettings::WindowOpener& aboutOpener() {
    static MenuSettings::WindowOpener opener;
    return opener;
}

MenuSettings::WindowOpener& deviceNameOpener() {
    static MenuSettings::WindowOpener opener;
    return opener;
}

// The connection belongs to context: once that object is destroyed, choosing the item no longer
// runs the action, which may hold pointers into it.
QAction* addItem(QMenu* menu, const QString& title, QObject* context, std::function<void()> action) {
    QAction* item = menu->addAction(title);
    QObject::connect(item, &QAction::triggered, context, [action = std::move(action)] { action(); });
    return item;
}

// Qt flips a checkable item's mark by itself when it is chosen, so the mark can differ from the
// store until the menu is built again.
void setTick(QAction* item, bool on) {
    item->setCheckable(true);
    item->setChecked(on);
}

}  // namespace

bool MenuSettings::keepAspectTicked() { return settings::getKeepAspectValue() == 0; }

bool MenuSettings::touchBackTicked() { return settings::getTouchBackValue() == QLatin1String("1"); }

QString MenuSettings::autoAcceptText() { return UserDefaults::standard().stringForKey(kClientAutoAcceptKey); }

// The value runs against the tick: a stored 0 is ticked, and flipping it stores 1, which is not.
// Any other value, say 5, goes to 0, so two flips always end on 0 or 1.
qint64 MenuSettings::flipKeepAspect() {
    const qint64 value = settings::getKeepAspectValue() != 0 ? 0 : 1;
    QVLogDebug("ratio after edit= {}", value);
    settings::setKeepAspectValue(value);
    return value;
}

// An absent or unexpected text counts as off, so the first flip stores "1".
QString MenuSettings::flipTouchBack() {
    const QString value = settings::getTouchBackValue() == QLatin1String("1") ? QStringLiteral("0") : QStringLiteral("1");
    QVLogDebug("touch back after edit= {}", value);
    settings::setTouchBackValue(value);
    return value;
}

// The position is the only link between a title and its code, so an entry must be added, moved or
// removed here and in the code list together. Index 6, for example, is the Bengali title, and
// languageItems looks up code 6 for its log line.
const QStringList& MenuSettings::languageTitles() {
    // Native names, shown the same in every interface language, each in the script of its table.
    static const QStringList titles{
        QStringLiteral("繁體中文"),        QStringLiteral("简体中文"),    QStringLiteral("Español"),
        QStringLiteral("English"),         QStringLiteral("Português"),   QStringLiteral("Português(Brasil)"),
        QStringLiteral("বাংলা"),            QStringLiteral("Русский"),     QStringLiteral("日本語"),
        QStringLiteral("Tiếng Việt"),      QStringLiteral("Türkçe"),      QStringLiteral("العربية"),
        QStringLiteral("한국어"),          QStringLiteral("اردو"),        QStringLiteral("Deutsch"),
        QStringLiteral("Bahasa Indonesia"), QStringLiteral("Français"),   QStringLiteral("فارسى"),
        QStringLiteral("Italiano"),        QStringLiteral("Nederlands"),  QStringLiteral("Svenska"),
        QStringLiteral("ελληνικά"),        QStringLiteral("Dansk"),       QStringLiteral("Български"),
        QStringLiteral("Hrvatski"),        QStringLiteral("Српски"),      QStringLiteral("Norsk"),
        QStringLiteral("Magyar"),          QStringLiteral("Română"),      QStringLiteral("Polski"),
        QStringLiteral("ภาษาไทย"),         QStringLiteral("Bahasa melayu"), QStringLiteral("čeština"),
        QStringLiteral("Қазақ тілі"),     QStringLiteral("Slovenščina"), QStringLiteral("Slovenčina"),
        QStringLiteral("Українська"),      QStringLiteral("Suomi"),
    };
    return titles;
}

// The families are chosen from the item's text, so the title must be set before this is called.
void MenuSettings::setLanguageTitleFont(QAction* item) {
    QFont font;
    font.setFamilies(LanguageManager::familiesFor(item->text()));
    item->setFont(font);
}

void MenuSettings::setAboutWindowOpener(WindowOpener opener) { aboutOpener() = std::move(opener); }
void MenuSettings::setDeviceNameWindowOpener(WindowOpener opener) { deviceNameOpener() = std::move(opener); }

void MenuSettings::openAboutWindow(QWidget* over) {
    if (aboutOpener()) {
        aboutOpener()(over);
    } else {
        QVLogInfo("the About window is not available in this build");
    }
}

void MenuSettings::openDeviceNameWindow(QWidget* over) {
    if (deviceNameOpener()) {
        deviceNameOpener()(over);
    } else {
        QVLogInfo("the device-name window is not available in this build");
    }
}

// The page is the QObject parent, so this menu object goes with it; the separate weak pointer lets
// the methods test whether the page is still there.
PageSettingsMenu::PageSettingsMenu(QWidget* page, const QString& gearIdentifier)
    : QObject(page), page_(page), gearIdentifier_(gearIdentifier), exportLogs_([] { Notices::exportLogs(); }) {}

// The menu is a child of the page, not of this object, and would stay behind if only this object
// were deleted. When the page has already destroyed it, the pointer is null and the delete does
// nothing.
PageSettingsMenu::~PageSettingsMenu() { delete setButtonMenu_.data(); }

QMenu* PageSettingsMenu::setButtonMenu() const { return setButtonMenu_.data(); }

void PageSettingsMenu::searchView_buttonExpand_mouseDownOperator(const QMouseEvent&) {
    popUpFor(QStringLiteral("searchViewSetButton"));
}
void PageSettingsMenu::showView_buttonExpand_mouseDownOperator(const QMouseEvent&) {
    popUpFor(QStringLiteral("showViewSetButton"));
}
void PageSettingsMenu::connectView_buttonExpand_mouseDownOperator(const QMouseEvent&) {
    popUpFor(QStringLiteral("connectViewSetButton"));
}
void PageSettingsMenu::castView_buttonExpand_mouseDownOperator(const QMouseEvent&) {
    popUpFor(QStringLiteral("castViewSetButton"));
}

// The four operator calls each pass their own fixed identifier, so an object made for
// "showViewSetButton" opens on the showView call and ignores the other three.
void PageSettingsMenu::popUpFor(const QString& identifier) {
    if (identifier == gearIdentifier_) popUpMenu();
}

QMenu* PageSettingsMenu::buildMenu() {
    // Deleting the old menu also deletes its submenus and items, so pointers from an earlier
    // buildMenu or setButtonMenu call are invalid from here on.
    delete setButtonMenu_.data();
    auto* menu = new QMenu(page_);
    menu->setObjectName(QStringLiteral("setButtonMenu"));
    setButtonMenu_ = menu;

    addItem(menu, QVFilled(QVLocalized(QStringLiteral("QuorviMenuItem_About")), BundleInfo::bundleName()), this,
            [this] { aboutMenuItemAction(); });
    addItem(menu, QVLocalized(QStringLiteral("QuorviMenuItem_DeviceName")), this, [this] { nameMenuItemAction(); });

    QMenu* castRequest = menu->addMenu(QVLocalized(QStringLiteral("QuorviMenuItem_CastRequest")));
    castRequest->setObjectName(QStringLiteral("castRequestMenu"));
    // Read once for both items, which compare it with different texts: "true" ticks the first,
    // "false" the second, and a missing or other value ticks neither.
    const QString autoAccept = MenuSettings::autoAcceptText();
    QAction* accept = addItem(castRequest, QVLocalized(QStringLiteral("QuorviMenuSubItem_AutoAccept")), this,
                              [this] { castRequest_autoAcceptMenuItemAction(); });
    setTick(accept, autoAccept == QLatin1String("true"));
    QAction* ask = addItem(castRequest, QVLocalized(QStringLiteral("QuorviMenuSubItem_NeedAuth")), this,
                           [this] { castRequest_needAuthMenuItemAction(); });
    setTick(ask, autoAccept == QLatin1String("false"));

    QAction* aspect = addItem(menu, QVLocalized(QStringLiteral("QuorviMenuItem_MaintainAspectRatio")), this,
                              [this] { maintainAspectRatioAction(); });
    setTick(aspect, MenuSettings::keepAspectTicked());
    QAction* touchBack =
        addItem(menu, QVLocalized(QStringLiteral("QuorviMenuItem_TouchBack")), this, [this] { touchBackAction(); });
    setTick(touchBack, MenuSettings::touchBackTicked());
    addItem(menu, QVLocalized(QStringLiteral("QuorviMenuItem_Log")), this, [this] { logMenuItemAction(); });
    menu->addAction(languageItems(menu));
    return menu;
}

QMenu* MenuSettings::languageMenu(QWidget* parent, const QStringList& codes, QObject* context,
                                  std::function<void(const QString& code)> choose) {
    const QString current = UserDefaults::standard().stringForKey(kCurrentLanguageKey);
    auto* langMenu = new QMenu(QVLocalized(QStringLiteral("QuorviMenuItem_Language")), parent);
    langMenu->setObjectName(QStringLiteral("langMenu"));
    QAction* followSystem = addItem(langMenu, QVLocalized(QStringLiteral("System Default")), context,
                                    [choose] { choose(QStringLiteral("")); });
    setTick(followSystem, current.isEmpty());
    const QStringList& titles = languageTitles();
    // Stops at the shorter list, so neither index can run past its end: 40 codes against 38 titles
    // would give 38 items.
    for (qsizetype k = 0; k < codes.size() && k < titles.size(); ++k) {
        const QString code = codes[k];
        QAction* item = addItem(langMenu, titles[k], context, [choose, code] { choose(code); });
        setLanguageTitleFont(item);
        // The emptiness test keeps a blank entry among the codes from being ticked together with
        // the system default item.
        setTick(item, !current.isEmpty() && current == code);
    }
    return langMenu;
}

void MenuSettings::changeLanguage(const QString& code) {
    UserDefaults& defaults = UserDefaults::standard();
    // The validity test tells a missing key from a stored empty text. Both read as equal to an
    // empty code, so without it an empty code chosen while nothing is stored would return here and
    // never be saved.
    if (defaults.objectForKey(kCurrentLanguageKey).isValid() && defaults.stringForKey(kCurrentLanguageKey) == code) return;
    // Stored before the switch, so code that reads the key while the interface changes language
    // finds the new code.
    defaults.setString(kCurrentLanguageKey, code);
    LanguageManager::sharedManager().setLanguage(code);
}

QAction* PageSettingsMenu::languageItems(QMenu* parent) {
    const QString current = UserDefaults::standard().stringForKey(kCurrentLanguageKey);
    const QStringList codes = QuorviGlobal::lanCodes();
    // The current code is read here for the log only; languageMenu reads it again for the ticks.
    // value(6) gives an empty text for a list shorter than seven, where an index would be out of
    // range.
    QVConsole("current language={},isBn={}", current, current == codes.value(6) ? 1 : 0);
    return MenuSettings::languageMenu(parent, codes, this, [this](const QString& code) { changeLanguage(code); })->menuAction();
}

void PageSettingsMenu::popUpMenu() {
    QMenu* menu = buildMenu();
    // The menu opens at the gear that was pressed; the page's window only stands in without one.
    auto* gear = page_ ? page_->findChild<ButtonExpand*>(gearIdentifier_) : nullptr;
    if (gear) {
        // popup returns at once instead of waiting for a choice, so the menu must outlive this
        // call; the page owns it and setButtonMenu_ tracks it. The size hint stands for its size
        // because it has not been shown yet.
        menu->popup(gear->menuOrigin(menu->sizeHint()));
        return;
    }
    // Without a gear the menu opens at the top-left corner of the page's window; with the page
    // gone as well, it is built but not shown.
    if (QWidget* window = page_ ? page_->window() : nullptr) menu->popup(window->mapToGlobal(QPoint(0, 0)));
}

void PageSettingsMenu::aboutMenuItemAction() { MenuSettings::openAboutWindow(page_ ? page_->window() : nullptr); }

void PageSettingsMenu::nameMenuItemAction() { MenuSettings::openDeviceNameWindow(page_ ? page_->window() : nullptr); }

// Stored first and posted second, so an observer that reads the setting on the notification gets
// the new text. The post is made even when the value was already "true".
void PageSettingsMenu::castRequest_autoAcceptMenuItemAction() {
    UserDefaults::standard().setString(kClientAutoAcceptKey, QStringLiteral("true"));
    NotificationCenter::defaultCenter().post(kCastRequestSetChangeNotification);
}

void PageSettingsMenu::castRequest_needAuthMenuItemAction() {
    UserDefaults::standard().setString(kClientAutoAcceptKey, QStringLiteral("false"));
    NotificationCenter::defaultCenter().post(kCastRequestSetChangeNotification);
}

// The flip starts from the stored value, not from the item's mark, so a mark that has gone stale
// can't push the setting the wrong way.
void PageSettingsMenu::maintainAspectRatioAction() {
    MenuSettings::flipKeepAspect();
    NotificationCenter::defaultCenter().post(kMaintainAspectRatioSetChangeNotification);
}

void PageSettingsMenu::touchBackAction() {
    MenuSettings::flipTouchBack();
    NotificationCenter::defaultCenter().post(kTouchBackSetChangeNotification);
}

void PageSettingsMenu::logMenuItemAction() {
    // setLogExport may install an empty function, and calling one would throw; the item then does
    // nothing.
    if (exportLogs_) exportLogs_();
}

void PageSettingsMenu::changeLanguage(const QString& code) {
    MenuSettings::changeLanguage(code);
}

namespace {
// No window installed to open from the page menus.
[[maybe_unused]] const bool kPageMenuOpenersFreshStart = FreshStart::registerReset([] {
    // An empty function makes the opener test false, so after a reset choosing the item only logs
    // until a window is installed again.
    MenuSettings::setAboutWindowOpener({});
    MenuSettings::setDeviceNameWindowOpener({});
});
}  // namespace
