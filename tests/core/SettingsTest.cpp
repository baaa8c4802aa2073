/*
 * Checks that seeding fills gaps in the preferences without overriding a stored choice, and that
 * the store reads predictably when a key, a type or the file is bad. In each test a TempHome comes
 * before the first access to the one standard store, which the settings functions and UserDefaults
 * share. After resetStandard the next access opens the file again.
 */
#include "core/settings.h"

#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

#include <QFile>
#include <gtest/gtest.h>

TEST(Settings, FirstInstallSeedsKeepAspectOnlyWhenZeroOrMissing) {
    struct Case {
        QVariant stored;
        qint64 after;
    };
    const Case cases[] = {
        {QVariant(), 1},          // missing
        {QVariant(0), 1},         // 0 reads like missing
        {QVariant(1), 1},
        {QVariant("abc"), 1},     // wrong type reads as 0
        {QVariant(QVariantList{1, 2}), 1},
    };
    for (const Case& c : cases) {
        TempHome home;
        if (c.stored.isValid()) UserDefaults::standard().setObject(kKeepScreenRatioKey, c.stored);
        settings::initKeepAspectValue();
        EXPECT_EQ(settings::getKeepAspectValue(), c.after) << c.stored.toString().toStdString();
    }
}

TEST(Settings, TouchBackSeededOnlyWhenMissing) {
    TempHome home;
    EXPECT_TRUE(settings::getTouchBackValue().isNull());
    settings::initTouchBackValue();
    EXPECT_EQ(settings::getTouchBackValue(), "1");
    settings::setTouchBackValue("0");
    settings::initTouchBackValue();
    // A stored "0" survives the second init, whereas the aspect value's init turns a stored 0 into
    // 1.
    EXPECT_EQ(settings::getTouchBackValue(), "0");
    UserDefaults::standard().removeObject(kTouchBackKey);
    settings::initTouchBackValue();
    EXPECT_EQ(settings::getTouchBackValue(), "1");
}

TEST(Settings, ValuesSurviveARestartOfTheStore) {
    TempHome home;
    settings::setKeepAspectValue(0);
    settings::setTouchBackMode(2);
    UserDefaults::resetStandard();  // as a new process would open it
    EXPECT_EQ(settings::getKeepAspectValue(), 0);
    // A missing mode reads as 0, so the 2 can only have come from the file.
    EXPECT_EQ(settings::getTouchBackMode(), 2);
}

TEST(Settings, UnreadablePreferencesFileReadsAsDefaults) {
    TempHome home;
    const QString path = UserDefaults::standard().filePath();
    // The path is asked for first, because asking opens the store; dropping it here lets the
    // getters below open the garbage instead of values already in memory.
    UserDefaults::resetStandard();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The length is given because the text starts with a NUL, which would end it at once; 40 is
    // its 39 bytes and the closing NUL.
    f.write("\x00\xff\xfe garbage [[[ = \n kKeepScreenRatioKey", 40);
    f.close();
    EXPECT_EQ(settings::getKeepAspectValue(), 0);
    EXPECT_EQ(settings::getTouchBackMode(), 0);
    EXPECT_TRUE(settings::getTouchBackValue().isNull());
    settings::initTouchBackValue();
    EXPECT_EQ(settings::getTouchBackValue(), "1");
}

TEST(UserDefaultsTest, RegisteredDefaultsApplyOnlyToMissingKeys) {
    TempHome home;
    UserDefaults& d = UserDefaults::standard();
    d.registerDefaults({{"rsAskFirstTime", 1}});
    EXPECT_EQ(d.integerForKey("rsAskFirstTime"), 1);
    d.setInteger("rsAskFirstTime", 0);
    EXPECT_EQ(d.integerForKey("rsAskFirstTime"), 0);
    EXPECT_EQ(d.stringForKey("missing"), QString());
    // A null QString equals an empty one, so the comparison above cannot tell a missing key from a
    // stored empty string; this can.
    EXPECT_TRUE(d.stringForKey("missing").isNull());
    d.setString("QuorviMacClientAutoAccept", "true");
    EXPECT_TRUE(d.boolForKey("QuorviMacClientAutoAccept"));
    d.setDouble("ReqUpdateTimeRemain", 1765000000.5);
    EXPECT_DOUBLE_EQ(d.doubleForKey("ReqUpdateTimeRemain"), 1765000000.5);
}
