/*
 * Checks the two guards on what a person enters: the lock after repeated failures, and the filter
 * on text going into a field. Each lock test but the one on the shared object owns a protector and
 * a fake clock, so it steps through the sixty seconds without waiting. Asking a protector for its
 * state also clears a lock that has run out, so the order of reads matters. The filter tests edit
 * a real QLineEdit with a formatter attached, or call the formatter's check directly. A refusal
 * for length leaves the error text empty; one for a character sets it.
 */
#include "app/PinOrIpFormatter.h"
#include "core/PasswordProtector.h"

#include "platform/fake/FakeClock.h"

#include <QLineEdit>
#include <gtest/gtest.h>
#include <memory>

namespace {

// --- lockout ------------------------------------------------------------------------------------

struct Lockout {
    // Declared before the protector, which takes its address: members are built in this order and
    // destroyed in reverse, so the clock is there for the protector's whole life.
    FakeClock clock;
    PasswordProtector protector{&clock};
    // All failures fall at the same moment, because the clock moves only when a test advances it.
    void fail(int times) {
        for (int i = 0; i < times; ++i) protector.recordFailedAttempt();
    }
};

TEST(PasswordProtector, StartsUnlockedWithTheLimitsOfTheEntryLock) {
    Lockout l;
    EXPECT_EQ(l.protector.maxAttempts(), 5);
    EXPECT_DOUBLE_EQ(l.protector.lockoutDuration(), 60.0);
    EXPECT_EQ(l.protector.failedAttempts(), 0);
    EXPECT_FALSE(l.protector.lastFailedAttempt().has_value());
    EXPECT_FALSE(l.protector.isLocked());
    EXPECT_DOUBLE_EQ(l.protector.remainingLockoutTime(), 0.0);
}

// An hour passes after the fourth failure and the count is still 4, so the fifth locks however
// long ago the others were.
TEST(PasswordProtector, FailuresBelowTheLimitNeverExpire) {
    Lockout l;
    l.fail(4);
    l.clock.advance(3600 * 1000);
    EXPECT_FALSE(l.protector.isLocked());
    EXPECT_EQ(l.protector.failedAttempts(), 4);
    l.fail(1);
    EXPECT_TRUE(l.protector.isLocked());
}

TEST(PasswordProtector, FifthFailureLocksForSixtySecondsFromIt) {
    struct Case {
        qint64 afterMs;
        bool locked;
        qint64 countAfter;
    };
    // The lock ends exactly at 60,000 ms: at 59,900 it still holds with a count of 5, at 60,000 it
    // is gone and the count is 0.
    for (const Case c : {Case{0, true, 5}, Case{59'900, true, 5}, Case{60'000, false, 0}, Case{61'000, false, 0}}) {
        Lockout l;
        l.fail(5);
        l.clock.advance(c.afterMs);
        // Asked before the count is read, since this call is what drops a count whose lock has run
        // out.
        EXPECT_EQ(l.protector.isLocked(), c.locked) << c.afterMs;
        EXPECT_EQ(l.protector.failedAttempts(), c.countAfter) << c.afterMs;
    }
}

TEST(PasswordProtector, RemainingTimeIsMeasuredAfresh) {
    Lockout l;
    l.fail(5);
    l.clock.advance(59'900);
    // 60 s less 59.9 s leaves 0.1 s, compared with a tolerance because the difference is not exact
    // in floating point.
    EXPECT_NEAR(l.protector.remainingLockoutTime(), 0.1, 1e-9);
    l.clock.advance(100);
    // A lock that has just run out: nothing left, and the count starts over.
    EXPECT_DOUBLE_EQ(l.protector.remainingLockoutTime(), 0.0);
    // This test never calls isLocked(), so the count has to be gone without it.
    EXPECT_EQ(l.protector.failedAttempts(), 0);
    EXPECT_FALSE(l.protector.lastFailedAttempt().has_value());
}

TEST(PasswordProtector, FailureWhileLockedRestartsTheLock) {
    Lockout l;
    l.fail(5);
    l.clock.advance(50'000);
    l.fail(1);
    // The count is not capped at the limit of five.
    EXPECT_EQ(l.protector.failedAttempts(), 6);
    l.clock.advance(59'000);  // 109 s after the fifth, 59 s after the sixth
    EXPECT_TRUE(l.protector.isLocked());
    // Measured from the sixth failure: 60 s less 59 s. Counted from the fifth, the lock would have
    // ended 49 s earlier.
    EXPECT_NEAR(l.protector.remainingLockoutTime(), 1.0, 1e-9);
    l.clock.advance(1'000);
    EXPECT_FALSE(l.protector.isLocked());
}

// The clock stands still here, so only the reset can have ended the lock.
TEST(PasswordProtector, ResetClearsALockInForce) {
    Lockout l;
    l.fail(7);
    ASSERT_TRUE(l.protector.isLocked());
    l.protector.resetFailedAttempts();
    EXPECT_FALSE(l.protector.isLocked());
    EXPECT_EQ(l.protector.failedAttempts(), 0);
}

TEST(PasswordProtector, SharedProtectorIsOneObject) {
    EXPECT_EQ(&PasswordProtector::sharedProtector(), &PasswordProtector::sharedProtector());
}

// --- entry formatters -------------------------------------------------------------------------------

enum class Kind { PinOrIp, Pin };

struct EditCase {
    const char* name;
    Kind kind;
    QString before;
    bool selectAll;
    QString inserted;  // typed or pasted at the end (or over the selection)
    QString after;
    // Tells the two refusals apart, as both leave the old text: true when the error text is
    // expected, false when the edit was accepted or was merely too long.
    bool refusedForCharacter;
};

// The maximum length is set here because a formatter without one refuses any insertion.
std::unique_ptr<InputFormatter> makeFormatter(Kind kind) {
    std::unique_ptr<InputFormatter> f;
    if (kind == Kind::PinOrIp) {
        f = std::make_unique<PinOrIpFormatter>();
        f->setInputMaxLength(PinOrIpFormatter::kMaxLength);
    } else {
        f = std::make_unique<PinFormatter>();
        f->setInputMaxLength(PinFormatter::kMaxLength);
    }
    return f;
}

class FormatterTable : public ::testing::TestWithParam<EditCase> {};

TEST_P(FormatterTable, EditIsAcceptedOrRefusedWhole) {
    const EditCase& c = GetParam();
    QLineEdit field;
    std::unique_ptr<InputFormatter> formatter = makeFormatter(c.kind);
    // Set before the formatter is attached, so the starting text is not checked and may hold
    // characters that typing could not enter, such as the point in "ab.c".
    field.setText(c.before);
    formatter->attachTo(&field);
    if (c.selectAll) field.selectAll();
    else field.end(false);
    field.insert(c.inserted);
    EXPECT_EQ(field.text(), c.after);
    EXPECT_EQ(formatter->lastErrorDescription(), c.refusedForCharacter ? QStringLiteral("不是数字和字母") : QString());
}

// Fifteen characters, the longest a dotted address gets: four groups of three digits and three
// points.
const QString k15 = QStringLiteral("192.168.100.200");

// PasteTooLong would make 10 + 6 = 16 characters, one over the limit, and is refused rather than
// cut to fit. The last argument names each case after its first field, so those names must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Edits, FormatterTable,
    ::testing::Values(
        EditCase{"TypedAddress", Kind::PinOrIp, "192.168.1.1", false, "0", "192.168.1.10", false},
        EditCase{"PastedPin", Kind::PinOrIp, "", false, "Ab12Cd", "Ab12Cd", false},
        EditCase{"PastedWithSpace", Kind::PinOrIp, "12", false, "3 4", "12", true},
        EditCase{"FullWidthDigits", Kind::PinOrIp, "", false, QStringLiteral("１２３"), "", true},
        EditCase{"AccentedLetter", Kind::PinOrIp, "ab", false, QStringLiteral("é"), "ab", true},
        EditCase{"FifteenFit", Kind::PinOrIp, "192.168.100.20", false, "0", k15, false},
        EditCase{"SixteenthRefused", Kind::PinOrIp, k15, false, "1", k15, false},
        EditCase{"PasteTooLong", Kind::PinOrIp, "1234567890", false, "123456", "1234567890", false},
        EditCase{"ReplaceSelection", Kind::PinOrIp, "abcd", true, "10.0.0.2", "10.0.0.2", false},
        EditCase{"PointRefusedInPassword", Kind::Pin, "abc", false, ".", "abc", true},
        EditCase{"PasteWithPointRefusedWhole", Kind::Pin, "", false, "ab.cd", "", true},
        // Text placed in the field by the program is not checked again when typing goes on.
        EditCase{"OnlyTheTypedPieceIsChecked", Kind::Pin, "ab.c", false, "d", "ab.cd", false},
        EditCase{"EightFit", Kind::Pin, "abcdefg", false, "h", "abcdefgh", false},
        EditCase{"NinthRefused", Kind::Pin, "abcdefgh", false, "i", "abcdefgh", false},
        EditCase{"EmojiRefused", Kind::Pin, "ab", false, QStringLiteral("\U0001F600"), "ab", true},
        EditCase{"ControlCharacterRefused", Kind::Pin, "ab", false, QStringLiteral("\t"), "ab", true}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

TEST(InputFormatter, DeletingIsAlwaysPossible) {
    QLineEdit field;
    PinFormatter formatter;
    formatter.setInputMaxLength(PinFormatter::kMaxLength);
    // Text that reached the field around the check may still be deleted from.
    field.setText(QStringLiteral("ab.c"));
    // Attached only now, with a point already in the field. The backspace leaves "ab.", which
    // still holds a character the formatter refuses in typing, yet the edit goes through.
    formatter.attachTo(&field);
    field.end(false);
    field.backspace();
    EXPECT_EQ(field.text(), QStringLiteral("ab."));
    field.selectAll();
    field.del();
    EXPECT_EQ(field.text(), QString());
}

TEST(InputFormatter, DirectChecksOfTheEditRule) {
    PinOrIpFormatter f;
    f.setInputMaxLength(15);
    QString error;
    EXPECT_TRUE(f.isPartialStringValid(QString(), 0, 0, &error));
    // A deletion: the caret ends before where the selection began.
    EXPECT_TRUE(f.isPartialStringValid(QStringLiteral("a#"), 1, 2, &error));
    // The arguments after the text are the caret after the edit and the start of the selection
    // before it. The inserted piece lies between them: here from 1 to 2, the "#".
    EXPECT_FALSE(f.isPartialStringValid(QStringLiteral("a#"), 2, 1, &error));
    EXPECT_EQ(error, QStringLiteral("不是数字和字母"));
    // Only the inserted piece is checked.
    EXPECT_TRUE(f.isPartialStringValid(QStringLiteral("#a"), 2, 1, &error));
    // The error held the text of the refusal above, so an accepted edit clears it.
    EXPECT_TRUE(error.isEmpty());
    // Without a length set by the owner nothing fits.
    PinFormatter unset;
    EXPECT_FALSE(unset.isPartialStringValid(QStringLiteral("a"), 1, 0, &error));
    EXPECT_TRUE(error.isEmpty());
}

// The field keeps the letters as typed; only getObjectValue() turns them into capitals.
TEST(InputFormatter, ValueIsUpperCasedOnlyWhenTaken) {
    QLineEdit field;
    PinOrIpFormatter formatter;
    formatter.setInputMaxLength(15);
    formatter.attachTo(&field);
    field.insert(QStringLiteral("ab12cd"));
    EXPECT_EQ(field.text(), QStringLiteral("ab12cd"));
    EXPECT_EQ(formatter.getObjectValue(field.text()), QStringLiteral("AB12CD"));
    EXPECT_EQ(formatter.stringForObjectValue(QStringLiteral("AB12CD")), QStringLiteral("AB12CD"));
}

}  // namespace
