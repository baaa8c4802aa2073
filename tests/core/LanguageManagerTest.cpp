/*
 * Checks the switching of the interface language and the translation tables behind it.
 * setLanguage() is at the centre: it picks the table, sets the layout direction and posts
 * kLanguageChangedNoti, and the first tests watch this with small tables in a temporary folder.
 * Later tests use the shipped tables, for Qt's own words and to compare each language with Base
 * key by key and placeholder by placeholder. The layout direction belongs to the whole
 * application, so tests that may mirror it set it back to left-to-right.
 */
#include "core/LanguageManager.h"

#include "core/QuorviGlobal.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// The file is closed on return, so a manager made afterwards reads the complete table.
void writeTable(const QString& folder, const QString& code, const QJsonObject& table) {
    QFile f(folder + '/' + code + ".json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(table).toJson());
}

// Only Base and en have "Show", so the other tables can show what happens to a missing key. ar and
// fa are there for the right-to-left layout, and posts counts the change notifications.
class LanguageManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeTable(dir.path(), "Base", {{"Quit", "Quit"}, {"Show", "Show"}});
        writeTable(dir.path(), "en", {{"Quit", "Quit"}, {"Show", "Show"}});
        writeTable(dir.path(), "de", {{"Quit", "Beenden"}});
        writeTable(dir.path(), "fr", {{"Quit", "Quitter"}});
        writeTable(dir.path(), "ar", {{"Quit", "إنهاء"}});
        writeTable(dir.path(), "fa", {{"Quit", "خروج"}});
        NotificationCenter::defaultCenter().addObserver(this, kLanguageChangedNoti,
                                                        [this](const Notification&) { ++posts; });
    }
    void TearDown() override {
        // The observer is registered under this and changes posts, so it has to go before the
        // fixture does.
        NotificationCenter::defaultCenter().removeObserver(this);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }
    QTemporaryDir dir;
    int posts = 0;
};

}  // namespace

TEST_F(LanguageManagerTest, SwitchingPostsEveryTimeAndKeepsTheSameBundle) {
    LanguageManager m(dir.path());
    m.setLanguage("de");
    // The count is right as soon as setLanguage() returns, so the notification is delivered within
    // the call.
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(m.localizedStringForKey("Quit"), "Beenden");
    EXPECT_EQ(m.localizedStringForKey("Show"), "Show");  // missing key comes back unchanged
    EXPECT_EQ(m.getCurrentLanguage(), "de");
    EXPECT_EQ(QuorviGlobal::getLanguage(), "de");
    auto bundle = m.bundle();
    m.setLanguage("de");
    EXPECT_EQ(posts, 2);
    // Choosing the same language again is announced again, but the bundle stays the one already in
    // use.
    EXPECT_EQ(m.bundle(), bundle);
}

TEST_F(LanguageManagerTest, UnknownCodeFallsBackToBaseAsEnglish) {
    LanguageManager m(dir.path());
    m.setLanguage("xx");
    EXPECT_EQ(m.localizedStringForKey("Show"), "Show");
    // The two getters differ on purpose here: the manager reports the language in effect, and
    // QuorviGlobal keeps the code as it was chosen.
    EXPECT_EQ(m.getCurrentLanguage(), "en");
    EXPECT_EQ(QuorviGlobal::getLanguage(), "xx");
    EXPECT_TRUE(m.bundle()->path.endsWith("/Base"));
}

TEST_F(LanguageManagerTest, EmptyCodeFollowsTheSystemAndLeavesCurrentLanguage) {
    LanguageManager m(dir.path());
    m.setLanguage("de");
    m.setSystemLanguages({"fr-CA", "de"});
    m.setLanguage("");
    // There is no "fr-CA" table, so the region is dropped and "fr" is used. It comes before "de"
    // in the system's list and therefore wins.
    EXPECT_EQ(m.localizedStringForKey("Quit"), "Quitter");
    EXPECT_EQ(m.getCurrentLanguage(), "de");
    EXPECT_EQ(QuorviGlobal::getLanguage(), "");
    m.setSystemLanguages({"ja"});  // no table: the Base strings
    // Going through French first means the strings have to change for the next check to pass. It
    // also shows that an empty code does not just keep the table in use.
    m.setLanguage("fr");
    m.setLanguage("");
    EXPECT_EQ(m.localizedStringForKey("Quit"), "Quit");
}

TEST_F(LanguageManagerTest, RightToLeftLanguagesMirrorTheLayoutAtOnceAndBackAgain) {
    LanguageManager m(dir.path());
    // A widget without a direction of its own takes the application's, so this window shows the
    // effect on one that is already open.
    QWidget window;  // an open window follows without being told
    // Each step's direction is already in force when the change is announced.
    Qt::LayoutDirection announced = Qt::LayoutDirectionAuto;
    // The local variable's address serves as the observer key, apart from the fixture's own
    // observer. It is removed at the end of the test, while the variable still exists.
    NotificationCenter::defaultCenter().addObserver(&announced, kLanguageChangedNoti, [&](const Notification&) {
        announced = QGuiApplication::layoutDirection();
    });
    struct Step {
        QStringList system;
        QString code;
        Qt::LayoutDirection expected;
    };
    // The direction follows the table in use, not the code asked for: "ur" is written right to
    // left, but without a table the text is English and the layout stays left-to-right.
    const Step steps[] = {
        {{}, "ar", Qt::RightToLeft},
        {{}, "de", Qt::LeftToRight},
        {{}, "fa", Qt::RightToLeft},
        {{}, "fa", Qt::RightToLeft},          // the same language again keeps the direction
        {{}, "xx", Qt::LeftToRight},          // no table: the English fall-back
        {{"fa-IR", "de"}, "", Qt::RightToLeft},  // following a right-to-left system language
        {{}, "ur", Qt::LeftToRight},          // no Urdu table here: the fall-back is English
        {{}, "ar", Qt::RightToLeft},
        {{}, "en", Qt::LeftToRight},
    };
    for (const Step& step : steps) {
        // The system's languages have to be set first, because an empty code is resolved against
        // them inside setLanguage().
        m.setSystemLanguages(step.system);
        m.setLanguage(step.code);
        EXPECT_EQ(QGuiApplication::layoutDirection(), step.expected) << step.code.toStdString();
        EXPECT_EQ(announced, step.expected) << step.code.toStdString();
        EXPECT_EQ(window.layoutDirection(), step.expected) << step.code.toStdString();
    }
    NotificationCenter::defaultCenter().removeObserver(&announced);
}

// Qt's own words (the file chooser's, its standard buttons') follow the interface language, on
// every switch; a language Qt has no words for keeps Qt's English.
TEST(QtOwnWords, FollowTheInterfaceLanguageOnEverySwitch) {
    LanguageManager m;  // the shipped tables
    // Both lambdas translate anew at each call, so they see the translation installed at that
    // moment. Context and source text have to match Qt's own exactly, or the English source comes
    // back.
    const auto lookIn = [] { return QCoreApplication::translate("QFileDialog", "Look in:"); };
    const auto cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
    struct Step {
        QStringList system;
        const char* code;
        const char* lookIn;
        const char* cancel;
    };
    // The order matters: "nb" follows "pt-BR" and "en" follows "fr", so the translation of the
    // step before has to be taken out, or its words would still show.
    const Step steps[] = {
        {{}, "de", "Suchen in:", "Abbrechen"},
        {{}, "ar", "اعثر في:", "ألغِ"},
        {{}, "ja", "アドレス:", "キャンセル"},
        {{}, "zh-Hans", "查找范围：", "取消"},
        {{}, "zh-Hant", "尋找於：", "取消"},
        {{}, "pt-BR", "Procurar em:", "Cancelar"},
        {{}, "nb", "Look in:", "Cancel"},  // Qt has no Norwegian Bokmål
        {{}, "fr", "Voir dans :", "Annuler"},
        {{}, "en", "Look in:", "Cancel"},
        {{"de-AT", "en"}, "", "Suchen in:", "Abbrechen"},  // following the system's language
        {{}, "xx", "Look in:", "Cancel"},                   // no table: the English fall-back
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.code);
        m.setSystemLanguages(step.system);
        m.setLanguage(QString::fromLatin1(step.code));
        EXPECT_EQ(lookIn(), QString::fromUtf8(step.lookIn));
        EXPECT_EQ(cancel(), QString::fromUtf8(step.cancel));
    }
    m.setLanguage(QStringLiteral("ko"));
    EXPECT_EQ(cancel(), QStringLiteral("취소"));
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST(LanguageTables, EveryShippedTableParsesAndEnglishMatchesBase) {
    QStringList codes = QuorviGlobal::lanCodes();
    codes << "Base";
    QHash<QString, QJsonObject> tables;
    for (const QString& code : codes) {
        QFile f(":/i18n/" + code + ".json");
        // An ASSERT stops at the first bad table, because the comparisons below need all of them.
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << code.toStdString();
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
        ASSERT_EQ(err.error, QJsonParseError::NoError) << code.toStdString();
        ASSERT_TRUE(doc.isObject()) << code.toStdString();
        tables.insert(code, doc.object());
    }
    // keys() comes back sorted, so this compares the sets of keys and not their order in the
    // files.
    EXPECT_EQ(tables["en"].keys(), tables["Base"].keys());
    for (const QString& code : codes) {
        for (const QString& key : tables[code].keys()) {
            // This looks in one direction only: a key that a language lacks passes here and is
            // caught by the test of every base key below.
            EXPECT_TRUE(tables["Base"].contains(key)) << code.toStdString() << " has a key Base lacks: " << key.toStdString();
        }
    }
}

namespace {

// A text's format placeholders ("%@", "%d", "%ld", ... and line breaks) as a sorted list; a
// positional one ("%2$@") stands for the base text's placeholder at that position and must be of
// its kind. An empty result with ok false names what is wrong.
QStringList placeholders(const QString& text, const QStringList& baseOrder, bool* ok, QString* why) {
    // The first group is the optional position and the second the kind, so "%2$@" gives 2 and "@".
    // "%%" is matched as a whole, which keeps the second sign from starting a placeholder of its
    // own.
    static const QRegularExpression re(QStringLiteral("%(?:(\\d+)\\$)?(lld|llu|ld|lu|@|d|i|u|s|f|%)"));
    QStringList found;
    QSet<int> positions;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString kind = m.captured(2);
        if (kind == QLatin1String("%")) continue;  // a literal percent sign
        if (m.hasCaptured(1) && !m.captured(1).isEmpty()) {
            const int pos = m.captured(1).toInt();
            // For "%@ sends %d files" the base order is "@", "d". "%2$d" fits, as position 2 is
            // "d", while "%1$d" meets "@" and fails, and so does a position used twice. The range
            // is tested first because at() needs a valid index.
            if (pos < 1 || pos > baseOrder.size() || baseOrder.at(pos - 1) != kind || positions.contains(pos)) {
                *ok = false;
                *why = QStringLiteral("positional placeholder %1 does not match the base text").arg(m.captured(0));
            }
            positions.insert(pos);
        }
        // The kind is listed even after a mismatch. "%1$d Dateien von %2$@" therefore gives the
        // same list as its base, and only ok shows that it is wrong.
        found << kind;
    }
    // Line breaks join the list as entries of their own, so a translation that loses one has a
    // shorter list.
    for (int i = 0; i < text.count(QLatin1Char('\n')); ++i) found << QStringLiteral("\\n");
    // Sorting removes the order, so a translation may move a placeholder to where its grammar
    // needs it.
    found.sort();
    return found;
}

// Gives the kinds in the order of the text, unsorted, since a position such as "%2$d" is an index
// into this list.
QStringList placeholderOrder(const QString& text) {
    static const QRegularExpression re(QStringLiteral("%(lld|llu|ld|lu|@|d|i|u|s|f)"));
    QStringList order;
    for (auto it = re.globalMatch(text); it.hasNext();) order << it.next().captured(1);
    return order;
}

QJsonObject shippedTable(const QString& code) {
    QFile f(":/i18n/" + code + ".json");
    // A table that cannot be opened gives an empty object. The caller notices it by the check for
    // an empty base or by the first missing key.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

}  // namespace

// Every language has every key of the English base, nothing else, no empty text, and the same
// placeholders, so no window shows a key or a format that lost its value.
TEST(LanguageTables, EveryLanguageTranslatesEveryBaseKeyWithItsPlaceholders) {
    const QJsonObject base = shippedTable("Base");
    ASSERT_FALSE(base.isEmpty());
    const QStringList codes = QuorviGlobal::lanCodes();
    // The fixed number makes a language that drops out of the list fail here, where the loop below
    // would simply pass over it.
    ASSERT_EQ(codes.size(), 38);
    for (const QString& code : codes) {
        SCOPED_TRACE(code.toStdString());
        const QJsonObject table = shippedTable(code);
        for (auto it = base.begin(); it != base.end(); ++it) {
            const std::string key = it.key().toStdString();
            ASSERT_TRUE(table.contains(it.key())) << "missing key " << key;
            ASSERT_TRUE(table.value(it.key()).isString()) << key;
            const QString text = table.value(it.key()).toString();
            // A text of blanks alone counts as empty too.
            EXPECT_FALSE(text.trimmed().isEmpty()) << "empty text for " << key;
            const QString baseText = it.value().toString();
            bool ok = true, baseOk = true;
            QString why, baseWhy;
            // The base goes through the same function, so both lists are in the same sorted form.
            const QStringList expected = placeholders(baseText, placeholderOrder(baseText), &baseOk, &baseWhy);
            // Positions in the translation are checked against the order of the base text, because
            // that is the order in which the values are supplied.
            EXPECT_EQ(placeholders(text, placeholderOrder(baseText), &ok, &why), expected)
                << key << ": \"" << text.toStdString() << "\"";
            EXPECT_TRUE(ok) << key << ": " << why.toStdString();
        }
        for (const QString& key : table.keys()) {
            EXPECT_TRUE(base.contains(key)) << "key the base lacks: " << key.toStdString();
        }
        // The tips link their "here" word: it must stand in the last line, and in no line before it.
        const QString here = table.value("here").toString();
        for (const QString prefix : {"SearchDevice_Tips_Line", "PinOripFail_Tips_Line"}) {
            // An empty word is contained in every string, so it would fail the first two lines for
            // no reason. Tips without a third line in the base are left out as well.
            if (!base.contains(prefix + "3") || here.isEmpty()) continue;
            EXPECT_FALSE(table.value(prefix + "1").toString().contains(here)) << prefix.toStdString() << "1";
            EXPECT_FALSE(table.value(prefix + "2").toString().contains(here)) << prefix.toStdString() << "2";
            EXPECT_TRUE(table.value(prefix + "3").toString().contains(here)) << prefix.toStdString() << "3";
        }
    }
}

// The check above itself: what it must accept and what it must refuse.
TEST(LanguageTables, PlaceholderCheckSeesLostSwappedAndMisnumberedPlaceholders) {
    // same tells whether the translation keeps the placeholders of its base.
    struct Case {
        const char* base;
        const char* text;
        bool same;
    };
    const Case cases[] = {
        {"Reconnecting (%d of %d)", "Neu (Versuch %d von %d)", true},
        {"Reconnecting (%d of %d)", "Neu (Versuch %d)", false},       // one value lost
        {"About %@", "%@ について", true},                             // moved within the text
        {"About %@", "Über", false},
        {"%@ sends %d files", "%2$d Dateien von %1$@", true},          // reordered by position
        {"%@ sends %d files", "%1$d Dateien von %2$@", false},         // positions of the wrong kind
        {"%@ sends %d files", "%1$@ sendet %1$@", false},              // a position used twice
        {"100%% done", "100%% fertig", true},
        {"Line\none", "Zeile eins", false},                            // a line break lost
        {"%ld left", "noch %d", false},                                // another integer width
    };
    for (const Case& c : cases) {
        const QString base = QString::fromUtf8(c.base), text = QString::fromUtf8(c.text);
        bool ok = true, baseOk = true;
        QString why;
        const QStringList expected = placeholders(base, placeholderOrder(base), &baseOk, &why);
        // Both conditions are needed, since a position of the wrong kind can leave the lists
        // equal. ok stands last so that it is read after the call has set it.
        const bool same = placeholders(text, placeholderOrder(base), &ok, &why) == expected && ok;
        EXPECT_EQ(same, c.same) << c.base << " / " << c.text;
    }
}

TEST(LocalizedFill, ANameIsPutInOnceAndNeverReadAsAPlaceholder) {
    // Filling with QString::arg() would take the "%1" inside the name for a marker. The inserted
    // name has to stay as it is, even where it contains "%@" itself.
    EXPECT_EQ(QVFilled("Enter the password of %@", "Room %1 %@ %d"), "Enter the password of Room %1 %@ %d");
    // Without a placeholder the text comes back unchanged and the name is left out.
    EXPECT_EQ(QVFilled("No placeholder", "Room"), "No placeholder");
}

// A name from elsewhere goes into a sentence isolated in a right-to-left interface only.
TEST(LocalizedFill, ANameIsIsolatedInARightToLeftInterface) {
    // The destructor resets the direction even if an ASSERT ends the test early.
    struct BackToLeftToRight {
        ~BackToLeftToRight() { QGuiApplication::setLayoutDirection(Qt::LeftToRight); }
    } restore;
    // The language is set before the loop because setLanguage() sets the layout direction too and
    // would undo the one of a case.
    LanguageManager::sharedManager().setLanguage("en");
    const QString format = QVLocalized("StatusItem_CastingTo");
    // Without "%@" the replacement below would change nothing, and the comparison would say
    // nothing about the name.
    ASSERT_TRUE(format.contains("%@"));
    // U+2068 opens a Unicode isolate and U+2069 closes it, so the name's direction does not
    // disturb the sentence around it. The language stays English throughout, so the layout
    // direction alone decides whether the marks are added.
    const struct {
        Qt::LayoutDirection direction;
        QString name;
        QString inserted;
    } cases[] = {
        {Qt::LeftToRight, "Room 5", "Room 5"},
        {Qt::RightToLeft, "Room 5", QChar(0x2068) + QString("Room 5") + QChar(0x2069)},
        {Qt::RightToLeft, "%@ room", QChar(0x2068) + QString("%@ room") + QChar(0x2069)},
    };
    for (const auto& c : cases) {
        QGuiApplication::setLayoutDirection(c.direction);
        // replace() does not search the text it has just inserted, so the "%@" in the name "%@
        // room" stays in the expected string.
        EXPECT_EQ(QVLocalizedWithName("StatusItem_CastingTo", c.name), QString(format).replace("%@", c.inserted))
            << c.name.toStdString();
    }
}
