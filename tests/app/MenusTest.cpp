// The main menu and the pages' gear menus: their marks come from the stored settings, their
// items change those settings, and the gear menus' changes reach the main menu.

#include "EnglishTexts.h"
#include "app/MainMenu.h"
#include "ui/ButtonExpand.h"
#include "ui/PageSettingsMenu.h"

#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "core/settings.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"

#include <QAction>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMenuBar>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// Collects in one list, in order of arrival, the notifications the menus may post, so a test can
// check both what was announced and that nothing was.
class MenusTest : public ::testing::Test {
protected:
    void SetUp() override {
        useEnglishTexts();
        NotificationCenter::defaultCenter().addObserver(this, "changeAspectAtCasting",
                                                        [this](const Notification&) { posted << "changeAspectAtCasting"; });
        for (const char* name : {kCastRequestSetChangeNotification, kMaintainAspectRatioSetChangeNotification,
                                 kTouchBackSetChangeNotification, kLanguageChangedNoti}) {
            // The name is captured by value because the loop variable is gone when the
            // notification arrives.
            NotificationCenter::defaultCenter().addObserver(this, name, [this, name](const Notification&) { posted << name; });
        }
    }
    void TearDown() override {
        // The observers write to this object's list, and the object is deleted after TearDown, so
        // none may stay registered.
        NotificationCenter::defaultCenter().removeObserver(this);
        // Some tests end in another language, for instance German.
        useEnglishTexts();
    }

    UserDefaults& defaults() { return UserDefaults::standard(); }

    TempHome home;
    QStringList posted;
};

// Looks only at the menu's own rows, not into its submenus, and gives null when no title matches.
// Callers use the result unchecked, so the title must be the one in the current interface
// language: after a switch to German the first language row is "Systemsprache".
QAction* itemTitled(QMenu* menu, const QString& title) {
    for (QAction* a : menu->actions()) {
        if (a->text() == title) return a;
    }
    return nullptr;
}

// Lists the ticks in menu order. Tests compare the whole list, so a second tick beside the
// expected one fails too.
QStringList checkedTitles(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) {
        if (a->isChecked()) out << a->text();
    }
    return out;
}

}  // namespace

TEST_F(MenusTest, MainMenuCastRequestMarksFollowTheStoredText) {
    struct Case {
        const char* stored;  // null: absent
        bool autoTicked;
        bool askTicked;
        // Building the menu writes the setting only when it is absent: null ends as "true", while
        // the unknown "yes" stays as it is.
        const char* storedAfter;
        bool globalAfter;
    };
    // The global flag starts true; "false" must turn it off, an unknown text must leave it.
    const Case cases[] = {
        {nullptr, true, false, "true", true},
        {"true", true, false, "true", true},
        {"false", false, true, "false", false},
        {"yes", false, false, "yes", true},
    };
    for (const Case& c : cases) {
        // Clears what the row before stored, so that the null row really finds the key absent.
        defaults().removeObject(kClientAutoAcceptKey);
        if (c.stored) defaults().setString(kClientAutoAcceptKey, c.stored);
        // Set before the menu is built, because initMenus() carries the stored text into this
        // flag; starting from true lets the "false" row show that it is turned off.
        QuorviGlobal::setIsCastAutoAccept(true);
        QMenuBar bar;
        MainMenu menu(&bar);
        menu.initMenus();
        const std::string label = c.stored ? c.stored : "(absent)";
        EXPECT_EQ(menu.castRequest_subMenuAutoAccept->isChecked(), c.autoTicked) << label;
        EXPECT_EQ(menu.castRequest_subMenuNeedAuth->isChecked(), c.askTicked) << label;
        EXPECT_EQ(defaults().stringForKey(kClientAutoAcceptKey), c.storedAfter) << label;
        EXPECT_EQ(QuorviGlobal::getIsCastAutoAccept(), c.globalAfter) << label;
    }
}

// The two items act as a pair: choosing one ticks it, clears the other, and changes the stored
// text and the global flag together.
TEST_F(MenusTest, MainMenuCastRequestItemsStoreAndTick) {
    QMenuBar bar;
    MainMenu menu(&bar);
    menu.initMenus();
    menu.castRequest_subMenuNeedAuth->trigger();
    EXPECT_EQ(defaults().stringForKey(kClientAutoAcceptKey), "false");
    EXPECT_FALSE(menu.castRequest_subMenuAutoAccept->isChecked());
    EXPECT_TRUE(menu.castRequest_subMenuNeedAuth->isChecked());
    EXPECT_FALSE(QuorviGlobal::getIsCastAutoAccept());
    // Choosing the ticked item again keeps it ticked.
    menu.castRequest_subMenuNeedAuth->trigger();
    // A checkable action on its own flips each time it is triggered, so a second choice would
    // clear the mark if nothing held it.
    EXPECT_TRUE(menu.castRequest_subMenuNeedAuth->isChecked());
    menu.castRequest_subMenuAutoAccept->trigger();
    EXPECT_EQ(defaults().stringForKey(kClientAutoAcceptKey), "true");
    EXPECT_TRUE(menu.castRequest_subMenuAutoAccept->isChecked());
    EXPECT_FALSE(menu.castRequest_subMenuNeedAuth->isChecked());
    EXPECT_TRUE(QuorviGlobal::getIsCastAutoAccept());
    // The main menu announces nothing: the gear menus read the settings when they open.
    EXPECT_TRUE(posted.isEmpty());
}

TEST_F(MenusTest, MainMenuAspectToggleTellsTheCastOnlyWhileCasting) {
    settings::setKeepAspectValue(1);  // the value after the first launch
    QMenuBar bar;
    MainMenu menu(&bar);
    menu.initMenus();
    // The stored number runs against the mark: 0 means keep the ratio and ticks the item, 1 means
    // do not and leaves it clear.
    EXPECT_FALSE(menu.maintainAspectRatioItem->isChecked());

    menu.maintainAspectRatioItem->trigger();
    EXPECT_TRUE(menu.maintainAspectRatioItem->isChecked());
    EXPECT_EQ(settings::getKeepAspectValue(), 0);
    EXPECT_TRUE(QuorviGlobal::getIsKeepAspectRatio());
    // The setting changed, but no cast is running, so there is nobody to tell.
    EXPECT_TRUE(posted.isEmpty());

    // From here on a toggle must also post the notification, once for each change.
    QuorviGlobal::setIsCasting(true);
    menu.maintainAspectRatioItem->trigger();
    EXPECT_FALSE(menu.maintainAspectRatioItem->isChecked());
    EXPECT_EQ(settings::getKeepAspectValue(), 1);
    EXPECT_FALSE(QuorviGlobal::getIsKeepAspectRatio());
    EXPECT_EQ(posted, QStringList{"changeAspectAtCasting"});

    // An odd stored value counts as "do not keep" and flips to 0.
    settings::setKeepAspectValue(7);
    // Storing a value does not touch the item by itself; this call reads the setting again and
    // sets the mark.
    menu.maintainAspectRatioSetChange();
    EXPECT_FALSE(menu.maintainAspectRatioItem->isChecked());
    menu.maintainAspectRatioItem->trigger();
    // The step is not a plain swap of 0 and 1: whatever is not 0 goes to 0, so 7 becomes 0.
    EXPECT_EQ(settings::getKeepAspectValue(), 0);
    // One from the toggle above and one from this one; reading the setting again posted none.
    EXPECT_EQ(posted.count("changeAspectAtCasting"), 2);
}

// Unlike the aspect ratio, this setting is a text and runs the same way as the mark: "1" is
// ticked, "0" is not.
TEST_F(MenusTest, MainMenuTouchBackToggle) {
    settings::setTouchBackValue("0");
    QMenuBar bar;
    MainMenu menu(&bar);
    menu.initMenus();
    EXPECT_FALSE(menu.touchBack->isChecked());
    menu.touchBack->trigger();
    EXPECT_TRUE(menu.touchBack->isChecked());
    EXPECT_EQ(settings::getTouchBackValue(), "1");
    menu.touchBack->trigger();
    EXPECT_FALSE(menu.touchBack->isChecked());
    EXPECT_EQ(settings::getTouchBackValue(), "0");
    EXPECT_TRUE(posted.isEmpty());
}

// Existing items keep their titles until resetUIText() looks them up again, so each switch of
// language is followed by that call.
TEST_F(MenusTest, LanguageChangeRetitlesEveryMainMenuItem) {
    QMenuBar bar;
    MainMenu menu(&bar);
    menu.initMenus();
    EXPECT_EQ(menu.about->text(), "About " + BundleInfo::bundleName());
    EXPECT_EQ(menu.quit->text(), "Quit " + BundleInfo::bundleName());
    EXPECT_EQ(menu.getLogs->text(), "Export Logs");
    struct Case {
        const char* code;
        const char* quit;  // the name's place differs by language
        // Null where no literal text is given; that language is then checked against the table
        // only.
        const char* logs;
        const char* autoAccept;
    };
    const Case cases[] = {
        {"de", "%1 beenden", "Protokolle exportieren", "Automatisch annehmen"},
        {"ja", "%1 を終了", nullptr, nullptr},
        {"en", "Quit %1", "Export Logs", "Accept Automatically"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        LanguageManager::sharedManager().setLanguage(c.code);
        menu.resetUIText();
        // The template decides where the name goes: German puts it before "beenden", English after
        // "Quit".
        EXPECT_EQ(menu.quit->text(), QString::fromUtf8(c.quit).arg(BundleInfo::bundleName()));
        EXPECT_EQ(menu.getLogs->text(), QVLocalized("QuorviMenuItem_Log"));
        EXPECT_EQ(menu.castRequest_subMenuAutoAccept->text(), QVLocalized("QuorviMenuSubItem_AutoAccept"));
        EXPECT_EQ(menu.castRequest_subMenuNeedAuth->text(), QVLocalized("QuorviMenuSubItem_NeedAuth"));
        // The comparison with the table would also pass if both sides fell back to the same wrong
        // text, so fixed words are checked where they are given.
        if (c.logs) {
            EXPECT_EQ(menu.getLogs->text(), QString::fromUtf8(c.logs));
        }
        if (c.autoAccept) {
            EXPECT_EQ(menu.castRequest_subMenuAutoAccept->text(), QString::fromUtf8(c.autoAccept));
        }
    }
    // The loop ended in English, so German is chosen again to check the items it left out.
    LanguageManager::sharedManager().setLanguage("de");
    menu.resetUIText();
    EXPECT_EQ(menu.about->text(), QString::fromUtf8("Über ") + BundleInfo::bundleName());
    EXPECT_EQ(menu.maintainAspectRatioItem->text(), QString::fromUtf8("Seitenverhältnis beibehalten"));
    EXPECT_EQ(menu.helpMenu->title(), "Hilfe");
    EXPECT_NE(menu.getLogs->text(), "Export Logs");
}

// Items without an action on this system are not offered.
TEST_F(MenusTest, ItemsWithoutAnActionAreNotShown) {
    QMenuBar bar;
    MainMenu menu(&bar);
    menu.initMenus();
    // An action's own visible flag is read here, which does not depend on the menu being open.
    EXPECT_FALSE(menu.allowBackControl->isVisible());
    EXPECT_FALSE(menu.help->isVisible());
    for (QAction* shown : {menu.about, menu.deviceName, menu.castRequest, menu.maintainAspectRatioItem, menu.touchBack,
                           menu.getLogs, menu.quit})
        EXPECT_TRUE(shown->isVisible()) << shown->objectName().toStdString();
}

// Each language's own name is written in the script its texts are written in, so that a reader
// finds it; Chinese, Japanese and Korean count as one script family.
TEST_F(MenusTest, LanguageNamesAreInTheScriptOfTheirTables) {
    // Folds kana and Hangul into Han, so a Japanese table, which mixes kana with Han characters,
    // is counted as one script and a title in Han characters matches it.
    const auto family = [](QChar::Script s) {
        switch (s) {
        case QChar::Script_Han:
        case QChar::Script_Hiragana:
        case QChar::Script_Katakana:
        case QChar::Script_Hangul:
            return QChar::Script_Han;
        default:
            return s;
        }
    };
    const QStringList codes = QuorviGlobal::lanCodes();
    const QStringList& titles = MenuSettings::languageTitles();
    // The two lists are read side by side by index below, so a shorter title list must stop the
    // test here.
    ASSERT_EQ(titles.size(), codes.size());
    for (int i = 0; i < codes.size(); ++i) {
        SCOPED_TRACE(codes[i].toStdString());
        QFile f(":/i18n/" + codes[i] + ".json");
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QHash<QChar::Script, int> letters;
        const QJsonObject table = QJsonDocument::fromJson(f.readAll()).object();
        for (const QJsonValue& v : table) {
            // Only letters are counted, so digits, signs and spaces shared by all languages do not
            // blur the result. A value that is not a string reads as empty and adds nothing.
            for (const QChar ch : v.toString())
                if (ch.isLetter()) ++letters[family(ch.script())];
        }
        // Picks the script with the most letters, with Unknown meaning none chosen yet. With 300
        // Han letters and 40 Latin ones from product words, Han wins whichever comes first. An
        // empty table leaves Unknown, and then any letter in the title fails.
        QChar::Script main = QChar::Script_Unknown;
        for (auto it = letters.begin(); it != letters.end(); ++it)
            if (main == QChar::Script_Unknown || it.value() > letters.value(main)) main = it.key();
        for (const QChar ch : titles[i]) {
            // Skips signs such as the brackets in "Português(Brasil)", which belong to no one
            // script.
            if (!ch.isLetter()) continue;
            EXPECT_EQ(family(ch.script()), main) << titles[i].toStdString() << " has " << QString(ch).toStdString();
        }
    }
}

// An absent cast setting ticks neither item here, while the main menu ticks the automatic one and
// stores "true". Odd values, such as 2 for the aspect ratio or "yes" for touch back, count as not
// set.
TEST_F(MenusTest, GearMenuMarksComeFromTheStoredSettings) {
    struct Case {
        const char* autoAccept;  // null: absent
        qint64 aspect;
        const char* touchBack;
        QStringList castMarks;
        bool aspectMark;
        bool touchBackMark;
    };
    const Case cases[] = {
        {nullptr, 1, "1", {}, false, true},
        {"true", 0, "0", {"Accept Automatically"}, true, false},
        {"false", 1, "1", {"Ask Before Accepting"}, false, true},
        {"maybe", 2, "yes", {}, false, false},
    };
    QWidget page;
    // One object serves all the rows: the marks are read from the settings in each buildMenu(), so
    // a fresh menu is enough to see new values.
    PageSettingsMenu gear(&page, "showViewSetButton");
    for (const Case& c : cases) {
        defaults().removeObject(kClientAutoAcceptKey);
        if (c.autoAccept) defaults().setString(kClientAutoAcceptKey, c.autoAccept);
        settings::setKeepAspectValue(c.aspect);
        settings::setTouchBackValue(c.touchBack);
        QMenu* menu = gear.buildMenu();
        const std::string label = c.autoAccept ? c.autoAccept : "(absent)";
        // Submenus are found by object name, which does not change with the language as their
        // titles do.
        QMenu* cast = menu->findChild<QMenu*>("castRequestMenu");
        ASSERT_NE(cast, nullptr);
        EXPECT_EQ(checkedTitles(cast), c.castMarks) << label;
        EXPECT_EQ(itemTitled(menu, "Keep Aspect Ratio")->isChecked(), c.aspectMark) << label;
        EXPECT_EQ(itemTitled(menu, "Touch Back")->isChecked(), c.touchBackMark) << label;
        EXPECT_EQ(menu->actions().first()->text(), "About " + BundleInfo::bundleName());
    }
}

TEST_F(MenusTest, GearMenuChangesAreStoredAndAnnounced) {
    QWidget page;
    PageSettingsMenu gear(&page, "searchViewSetButton");
    // Both items toggle what is stored, so the starting values are fixed first.
    settings::setKeepAspectValue(1);
    settings::setTouchBackValue("1");

    // The menu is built again for each choice, as it is at each opening on a page.
    itemTitled(gear.buildMenu()->findChild<QMenu*>("castRequestMenu"), "Ask Before Accepting")->trigger();
    EXPECT_EQ(defaults().stringForKey(kClientAutoAcceptKey), "false");
    itemTitled(gear.buildMenu(), "Keep Aspect Ratio")->trigger();
    EXPECT_EQ(settings::getKeepAspectValue(), 0);
    itemTitled(gear.buildMenu(), "Touch Back")->trigger();
    EXPECT_EQ(settings::getTouchBackValue(), "0");
    // The complete list in the order of the clicks. The fixture also listens for
    // "changeAspectAtCasting", which must not appear here.
    EXPECT_EQ(posted, (QStringList{"castRequestSetChange", "maintainAspectRatioSetChange", "touchBackSetChange"}));

    // Rebuilt on the next opening with the new marks.
    QMenu* again = gear.buildMenu();
    EXPECT_TRUE(itemTitled(again, "Keep Aspect Ratio")->isChecked());
    EXPECT_FALSE(itemTitled(again, "Touch Back")->isChecked());
    EXPECT_EQ(checkedTitles(again->findChild<QMenu*>("castRequestMenu")), QStringList{"Ask Before Accepting"});
}

// The gear is tied to one button name, and presses meant for the other pages' buttons must leave
// it without a menu. The window holds no such button, so the menu has to open without one to stand
// at.
TEST_F(MenusTest, GearMenuOpensOnlyForItsOwnPage) {
    QWidget window;
    window.resize(720, 520);
    PageSettingsMenu gear(&window, "showViewSetButton");
    // Made by hand and passed straight to the handlers, so no real pointer or event delivery is
    // involved.
    const QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                            Qt::NoModifier);
    gear.searchView_buttonExpand_mouseDownOperator(press);
    gear.connectView_buttonExpand_mouseDownOperator(press);
    EXPECT_EQ(gear.setButtonMenu(), nullptr);
    gear.showView_buttonExpand_mouseDownOperator(press);
    ASSERT_NE(gear.setButtonMenu(), nullptr);
    // The handler returns while the menu stays open, so the test waits for it to show and closes
    // it itself.
    EXPECT_TRUE(waitUntil([&] { return gear.setButtonMenu()->isVisible(); }));
    gear.setButtonMenu()->close();
}

// The menu opens at the gear, under it or, without room below on the screen, above it.
TEST_F(MenusTest, GearMenuOpensAtItsGear) {
    const struct {
        const char* where;
        QPoint gearAt;  // in the window
        bool below;
    } cases[] = {
        {"gear at the top", QPoint(20, 10), true},
        {"gear at the bottom", QPoint(20, 540), false},
        {"gear at the right, half way", QPoint(660, 250), true},
    };
    for (const auto& c : cases) {
        // The window stands on the screen's bottom edge.
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QWidget window;
        // QRect::bottom() is the last row inside, hence the + 1. On a screen from 0 to 1080 the
        // window starts at 500 and ends at 1080. A gear at 540 then has 40 pixels from its top to
        // the screen's edge, too few for the menu, while one at 250 has 330.
        window.setGeometry(screen.left(), screen.bottom() + 1 - 580, 720, 580);
        auto* button = new ButtonExpand(&window);
        // The object name is what links this button to the menu made below.
        button->setObjectName("showViewSetButton");
        button->move(c.gearAt);
        // Shown before the press, so that the button has its place on the screen when the menu is
        // positioned.
        window.show();
        PageSettingsMenu gear(&window, "showViewSetButton");
        const QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                                Qt::LeftButton, Qt::NoModifier);
        gear.showView_buttonExpand_mouseDownOperator(press);
        QMenu* menu = gear.setButtonMenu();
        ASSERT_NE(menu, nullptr) << c.where;
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); })) << c.where;
        const QRect at = menu->geometry();
        const QRect gearRect(button->mapToGlobal(QPoint(0, 0)), button->size());
        // Sideways the two need only overlap, since a menu may be shifted to stay on the screen.
        EXPECT_LE(at.left(), gearRect.right()) << c.where;
        EXPECT_GE(at.right(), gearRect.left()) << c.where;
        if (c.below) {
            // The menu touches the gear without a gap: a gear in rows 100 to 119 has its menu
            // start at row 120.
            EXPECT_EQ(at.top(), gearRect.bottom() + 1) << c.where;
        } else {
            // The mirror of the case above: the menu's last row lies directly over the gear's
            // first.
            EXPECT_EQ(at.bottom() + 1, gearRect.top()) << c.where;
        }
        menu->close();
    }
}

TEST_F(MenusTest, LanguageMarksAndChoices) {
    QWidget page;
    PageSettingsMenu gear(&page, "showViewSetButton");
    // Builds a new menu at each call, because the ticks and titles of one already built are not
    // expected to follow later changes.
    const auto langMenu = [&] { return gear.buildMenu()->findChild<QMenu*>("langMenu"); };

    // An absent key marks "System Default", just as the empty text does in the table below.
    defaults().removeObject(kCurrentLanguageKey);
    QMenu* menu = langMenu();
    ASSERT_NE(menu, nullptr);
    // The "System Default" row comes first, followed by 38 languages, so the row at index n is the
    // nth language.
    ASSERT_EQ(menu->actions().size(), 39);
    EXPECT_EQ(menu->title(), "Language");
    EXPECT_EQ(checkedTitles(menu), QStringList{"System Default"});
    // The fixed native titles.
    EXPECT_EQ(menu->actions()[24]->text(), QString::fromUtf8("Български"));
    EXPECT_EQ(menu->actions()[26]->text(), QString::fromUtf8("Српски"));

    const std::pair<const char*, const char*> marks[] = {
        {"", "System Default"}, {"de", "Deutsch"}, {"pt-BR", "Português(Brasil)"}, {"zh-Hant", "繁體中文"}, {"fi", "Suomi"},
    };
    for (const auto& [code, title] : marks) {
        defaults().setString(kCurrentLanguageKey, code);
        EXPECT_EQ(checkedTitles(langMenu()), QStringList{QString::fromUtf8(title)}) << code;
    }
    defaults().setString(kCurrentLanguageKey, "xx");
    // An unknown code ticks nothing; it does not fall back to "System Default".
    EXPECT_TRUE(checkedTitles(langMenu()).isEmpty());

    // English chosen twice: the second choice changes nothing and posts nothing.
    defaults().setString(kCurrentLanguageKey, "");
    // Drops whatever was posted so far, so that the counts below cover only the choices made here.
    posted.clear();
    itemTitled(langMenu(), "English")->trigger();
    EXPECT_EQ(defaults().stringForKey(kCurrentLanguageKey), "en");
    // The texts were English already, but going from the empty setting to "en" is still a change
    // and is announced.
    EXPECT_EQ(posted, QStringList{kLanguageChangedNoti});
    itemTitled(langMenu(), "English")->trigger();
    EXPECT_EQ(posted.size(), 1);
    EXPECT_EQ(checkedTitles(langMenu()), QStringList{"English"});

    // German: the menu's own texts follow.
    itemTitled(langMenu(), "Deutsch")->trigger();
    EXPECT_EQ(LanguageManager::sharedManager().getCurrentLanguage(), "de");
    QMenu* german = langMenu();
    EXPECT_EQ(german->title(), "Sprache");
    EXPECT_EQ(checkedTitles(german), QStringList{"Deutsch"});

    // System Default after a language: the empty text, and System Default marked.
    itemTitled(langMenu(), "Systemsprache")->trigger();
    EXPECT_EQ(defaults().stringForKey(kCurrentLanguageKey), "");
    // The interface now follows the system's language, which the test does not know, so the ticked
    // row is checked by its place and not by its title.
    EXPECT_EQ(checkedTitles(langMenu()).size(), 1);
    EXPECT_TRUE(langMenu()->actions().first()->isChecked());
}

// Each language's own name is drawn the same in every interface language, in a font that fits its
// script: the rows keep their English height and the menu stays one column (a tall Urdu font once
// made every row tall and pushed the menu into a second column).
TEST_F(MenusTest, LanguageMenuKeepsItsRowsInEveryInterfaceLanguage) {
    Window window;
    window.showAs(Showing::KeyWhileActive);
    QWidget* page = new QWidget;
    window.setContentView(page);
    PageSettingsMenu gear(page, "showViewSetButton");
    // Row heights by title. The native names are the same in every interface language, so they can
    // serve as keys from one round to the next.
    QHash<QString, int> englishHeights;
    // English must come first: its round fills the table of heights that the later rounds are
    // compared with.
    for (const char* code : {"en", "ar", "ja", "ur"}) {
        SCOPED_TRACE(code);
        LanguageManager::sharedManager().setLanguage(code);
        QMenu* menu = gear.buildMenu()->findChild<QMenu*>("langMenu");
        ASSERT_NE(menu, nullptr);
        // Opened for real, because the rows are measured as laid out on the screen.
        menu->popup(window.mapToGlobal(QPoint(200, 0)));
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        EXPECT_FALSE(WidgetEvents::savePicture(menu, QStringLiteral("menu_gear_languages_%1").arg(QLatin1String(code))).isEmpty());
        const QList<QAction*> items = menu->actions();
        ASSERT_EQ(items.size(), 39);
        for (QAction* item : items) {
            const QRect row = menu->actionGeometry(item);
            // A row in a second column would start further along, so equal left edges mean a
            // single column.
            EXPECT_EQ(row.left(), menu->actionGeometry(items.first()).left()) << item->text().toStdString();
            if (item == items.first()) continue;  // "System Default" is in the interface language
            if (englishHeights.contains(item->text())) {
                EXPECT_EQ(row.height(), englishHeights.value(item->text())) << item->text().toStdString();
            } else {
                englishHeights.insert(item->text(), row.height());
            }
        }
        EXPECT_LE(menu->height(), menu->screen()->availableGeometry().height());
        menu->close();
    }
    LanguageManager::sharedManager().setLanguage("en");
}

TEST_F(MenusTest, GearMenuLogItemExports) {
    QWidget page;
    PageSettingsMenu gear(&page, "showViewSetButton");
    int exports = 0;
    // The item calls the function installed here, so the test counts calls and no logs are
    // written.
    gear.setLogExport([&] { ++exports; });
    itemTitled(gear.buildMenu(), "Export Logs")->trigger();
    EXPECT_EQ(exports, 1);
}

TEST_F(MenusTest, WindowItemsGoToTheInstalledWindows) {
    QWidget page;
    PageSettingsMenu gear(&page, "showViewSetButton");
    QStringList opened;
    // The page has no parent, so page.window() is the page itself, and "page" in the list shows
    // that the opener was given the right window.
    MenuSettings::setAboutWindowOpener([&](QWidget* over) { opened << "about:" + QString(over == page.window() ? "page" : "?"); });
    MenuSettings::setDeviceNameWindowOpener([&](QWidget*) { opened << "deviceName"; });
    // Taken by position, since the About row comes first and its title contains the application's
    // name.
    gear.buildMenu()->actions()[0]->trigger();
    itemTitled(gear.buildMenu(), QString::fromUtf8("Device Name…"))->trigger();
    // The openers are static and refer to a list local to this test, so they have to be taken out
    // before it ends.
    MenuSettings::setAboutWindowOpener({});
    MenuSettings::setDeviceNameWindowOpener({});
    EXPECT_EQ(opened, (QStringList{"about:page", "deviceName"}));
    // Without a window installed the items only log.
    gear.buildMenu()->actions()[0]->trigger();
    // Still two entries: with the openers removed, the click neither reaches them nor fails.
    EXPECT_EQ(opened.size(), 2);
}

// Each menu drawn open, for a person to look at.
TEST_F(MenusTest, Pictures) {
    // Stored before the menus are built, which read them then. The values give every setting a
    // mark to look at: 0 ticks the aspect ratio and "1" ticks touch back.
    defaults().setString(kClientAutoAcceptKey, "true");
    settings::setKeepAspectValue(0);
    settings::setTouchBackValue("1");
    defaults().setString(kCurrentLanguageKey, "en");

    Window window;
    MainMenu main(window.menuBar());
    main.initMenus();
    window.showAs(Showing::KeyWhileActive);
    // A failed ASSERT leaves only this lambda, so the remaining pictures are still taken.
    const auto picture = [](QMenu* menu, const QPoint& at, const QString& name) {
        menu->popup(at);
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); })) << name.toStdString();
        const QString path = WidgetEvents::savePicture(menu, name);
        EXPECT_FALSE(path.isEmpty()) << name.toStdString();
        // Catches a menu that opens without its texts, which would be drawn as a narrow strip.
        EXPECT_GT(menu->width(), 120) << name.toStdString();
        menu->close();
    };
    EXPECT_FALSE(WidgetEvents::savePicture(&window, "menu_main_window").isEmpty());
    picture(main.appMenu, window.mapToGlobal(QPoint(0, 24)), "menu_main_app");
    for (const char* code : {"ar", "ja"}) {
        LanguageManager::sharedManager().setLanguage(code);
        // The main menu is kept and given new titles, whereas the gear menu gets its language by
        // being built anew.
        main.resetUIText();
        picture(main.appMenu, window.mapToGlobal(QPoint(0, 24)), QStringLiteral("menu_main_app_%1").arg(QLatin1String(code)));
    }
    // Back to English for the remaining pictures; the title reset must follow the switch here too.
    LanguageManager::sharedManager().setLanguage("en");
    main.resetUIText();
    picture(main.castRequest_subMenu, window.mapToGlobal(QPoint(200, 60)), "menu_main_cast_requests");
    picture(main.helpMenu, window.mapToGlobal(QPoint(60, 24)), "menu_main_help");

    QWidget* page = new QWidget;
    window.setContentView(page);
    PageSettingsMenu gear(page, "showViewSetButton");
    QMenu* menu = gear.buildMenu();
    // Placed 210 pixels above the window's lower edge.
    picture(menu, window.mapToGlobal(QPoint(18, window.height() - 210)), "menu_gear");
    picture(menu->findChild<QMenu*>("castRequestMenu"), window.mapToGlobal(QPoint(200, 100)), "menu_gear_cast_requests");
    // Built afresh for the language list, so this picture does not depend on the menu closed
    // above.
    picture(gear.buildMenu()->findChild<QMenu*>("langMenu"), window.mapToGlobal(QPoint(200, 0)), "menu_gear_languages");
}
