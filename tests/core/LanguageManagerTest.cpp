#include "core/LanguageManager.h"

#include "core/QuorviGlobal.h"
#include "platform/NotificationCenter.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

void writeTable(const QString& folder, const QString& code, const QJsonObject& table) {
    QFile f(folder + '/' + code + ".json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(table).toJson());
}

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
        NotificationCenter::defaultCenter().removeObserver(this);
        QuorviGlobal::resetForTesting();
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }
    QTemporaryDir dir;
    int posts = 0;
};

}  // namespace

TEST_F(LanguageManagerTest, SwitchingPostsEveryTimeAndKeepsTheSameBundle) {
    LanguageManager m(dir.path());
    m.setLanguage("de");
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(m.localizedStringForKey("Quit"), "Beenden");
    EXPECT_EQ(m.localizedStringForKey("Show"), "Show");  // missing key comes back unchanged
    EXPECT_EQ(m.getCurrentLanguage(), "de");
    EXPECT_EQ(QuorviGlobal::getLanguage(), "de");
    auto bundle = m.bundle();
    m.setLanguage("de");
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(m.bundle(), bundle);
}

TEST_F(LanguageManagerTest, UnknownCodeFallsBackToBaseAsEnglish) {
    LanguageManager m(dir.path());
    m.setLanguage("xx");
    EXPECT_EQ(m.localizedStringForKey("Show"), "Show");
    EXPECT_EQ(m.getCurrentLanguage(), "en");
    EXPECT_EQ(QuorviGlobal::getLanguage(), "xx");
    EXPECT_TRUE(m.bundle()->path.endsWith("/Base"));
}

TEST_F(LanguageManagerTest, EmptyCodeFollowsTheSystemAndLeavesCurrentLanguage) {
    LanguageManager m(dir.path());
    m.setLanguage("de");
    m.setSystemLanguages({"fr-CA", "de"});
    m.setLanguage("");
    EXPECT_EQ(m.localizedStringForKey("Quit"), "Quitter");
    EXPECT_EQ(m.getCurrentLanguage(), "de");
    EXPECT_EQ(QuorviGlobal::getLanguage(), "");
    m.setSystemLanguages({"ja"});  // no table: the Base strings
    m.setLanguage("fr");
    m.setLanguage("");
    EXPECT_EQ(m.localizedStringForKey("Quit"), "Quit");
}

TEST_F(LanguageManagerTest, RightToLeftLanguagesMirrorTheLayoutAtOnceAndBackAgain) {
    LanguageManager m(dir.path());
    QWidget window;  // an open window follows without being told
    // Each step's direction is already in force when the change is announced.
    Qt::LayoutDirection announced = Qt::LayoutDirectionAuto;
    NotificationCenter::defaultCenter().addObserver(&announced, kLanguageChangedNoti, [&](const Notification&) {
        announced = QGuiApplication::layoutDirection();
    });
    struct Step {
        QStringList system;
        QString code;
        Qt::LayoutDirection expected;
    };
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
        m.setSystemLanguages(step.system);
        m.setLanguage(step.code);
        EXPECT_EQ(QGuiApplication::layoutDirection(), step.expected) << step.code.toStdString();
        EXPECT_EQ(announced, step.expected) << step.code.toStdString();
        EXPECT_EQ(window.layoutDirection(), step.expected) << step.code.toStdString();
    }
    NotificationCenter::defaultCenter().removeObserver(&announced);
}

TEST(LanguageTables, EveryShippedTableParsesAndEnglishMatchesBase) {
    QStringList codes = QuorviGlobal::lanCodes();
    codes << "Base";
    QHash<QString, QJsonObject> tables;
    for (const QString& code : codes) {
        QFile f(":/i18n/" + code + ".json");
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << code.toStdString();
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
        ASSERT_EQ(err.error, QJsonParseError::NoError) << code.toStdString();
        ASSERT_TRUE(doc.isObject()) << code.toStdString();
        tables.insert(code, doc.object());
    }
    EXPECT_EQ(tables["en"].keys(), tables["Base"].keys());
    for (const QString& code : codes) {
        for (const QString& key : tables[code].keys()) {
            EXPECT_TRUE(tables["Base"].contains(key)) << code.toStdString() << " has a key Base lacks: " << key.toStdString();
        }
    }
}
