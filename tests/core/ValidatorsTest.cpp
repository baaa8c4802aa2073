/*
 * Pins down what the text checks and converters of QuorviGlobal and KTString answer, above all at
 * their limits and on empty, null or malformed input. Most tests run a table of inputs and
 * expected results through one loop, with the input added to the failure message; the JSON test
 * goes step by step. The calls need no object and no set-up, so cases can be added in any order.
 */
#include "core/KTString.h"
#include "core/QuorviGlobal.h"

#include <QJsonDocument>
#include <QVariantMap>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

struct TextCase {
    const char* operation;
    // Holds a plain function pointer, so checks from both classes fit one table. The text is a
    // QString and not a char pointer, so that null strings, embedded NULs and code units above 255
    // can be cases.
    std::function<bool(const QString&)> test;
    QString text;
    bool expected;
};

// Builds text from numeric UTF-16 code units, so that a case can sit exactly on a limit: 256 still
// passes removeChinese and 257 does not.
QString codeUnits(std::initializer_list<char16_t> units) {
    QString s;
    for (char16_t u : units) s.append(QChar(u));
    return s;
}

}  // namespace

TEST(Validators, TextTestsAnswerAsTabled) {
    // These pointers are deduced with auto, which works only while each name has a single
    // overload.
    const auto ipv4 = &QuorviGlobal::isValidIPAddress;
    const auto pinCount = &QuorviGlobal::ifEnterPinCountIsValid;
    const auto below257 = &QuorviGlobal::removeChinese;
    const auto dot = &QuorviGlobal::ifContainDot;
    const auto digits = &QuorviGlobal::compareCharter;
    const auto sixDigits = &QuorviGlobal::ifSixNumberPin;
    const auto capitals = &QuorviGlobal::ifEightBigCharPin;
    const auto ktIp = &KTString::isValidIP;
    const auto ktIpChars = &KTString::validateIPStr;
    const auto ktNumber = &KTString::validateNumber;
    const auto ktLetters = &KTString::validateChar;

    // The two address checks differ on purpose: "192.168..1" fails the strict one, while the
    // lenient one takes "1..2.3" and even "...", as long as there are four parts and none is above
    // 255. Empty text splits the checks too: those that only look for a wrong character pass it,
    // but validateChar and both address checks refuse it. So ifSixNumberPin and ifEightBigCharPin
    // do not vouch for a length; ifEnterPinCountIsValid does that, taking 6 or 8 characters. The
    // case with QChar(0) shows that text after a NUL still counts.
    const std::vector<TextCase> cases = {
        // strict IPv4
        {"isValidIPAddress", ipv4, "192.168.1.1", true},
        {"isValidIPAddress", ipv4, "0.0.0.0", true},
        {"isValidIPAddress", ipv4, "255.255.255.255", true},
        {"isValidIPAddress", ipv4, "192.168.1", false},
        {"isValidIPAddress", ipv4, "192.168.1.256", false},
        {"isValidIPAddress", ipv4, " 192.168.1.1", false},
        {"isValidIPAddress", ipv4, "192.168.1.1.5", false},
        {"isValidIPAddress", ipv4, "192.168..1", false},
        {"isValidIPAddress", ipv4, "192.168.1.1 ", false},
        {"isValidIPAddress", ipv4, QString("192.168.1.1") + QChar(0) + "x", false},
        {"isValidIPAddress", ipv4, "", false},
        {"isValidIPAddress", ipv4, QString(), false},
        // PIN length
        {"ifEnterPinCountIsValid", pinCount, "", false},
        {"ifEnterPinCountIsValid", pinCount, "12345", false},
        {"ifEnterPinCountIsValid", pinCount, "123456", true},
        {"ifEnterPinCountIsValid", pinCount, "1234567", false},
        {"ifEnterPinCountIsValid", pinCount, "ABCDEFGH", true},
        {"ifEnterPinCountIsValid", pinCount, "ABCDEFGHI", false},
        // code units below 257
        {"removeChinese", below257, codeUnits({255, 256, u'a'}), true},
        {"removeChinese", below257, codeUnits({u'a', 257}), false},
        {"removeChinese", below257, QString::fromUtf8("192.168.1.\u4e2d"), false},
        {"removeChinese", below257, "", true},
        // dot
        {"ifContainDot", dot, "10.0", true},
        {"ifContainDot", dot, "123456", false},
        {"ifContainDot", dot, "", false},
        // digits and capitals
        {"compareCharter", digits, "0123456789", true},
        {"compareCharter", digits, "12a4", false},
        {"compareCharter", digits, "", true},
        {"ifSixNumberPin", sixDigits, "123456", true},
        {"ifSixNumberPin", sixDigits, "12345.", false},
        {"ifSixNumberPin", sixDigits, "", true},
        {"ifEightBigCharPin", capitals, "KETTLEON", true},
        {"ifEightBigCharPin", capitals, "KETTLEoN", false},
        {"ifEightBigCharPin", capitals, "KETT1EON", false},
        {"ifEightBigCharPin", capitals, "", true},
        // lenient IPv4 of discovery
        {"KTString isValidIP", ktIp, "255.255.255.255", true},
        {"KTString isValidIP", ktIp, "256.1.1.1", false},
        {"KTString isValidIP", ktIp, "1.2.3", false},
        {"KTString isValidIP", ktIp, "1.2.3.a", false},
        {"KTString isValidIP", ktIp, "1.2.3.4.5", false},
        {"KTString isValidIP", ktIp, "...", true},
        {"KTString isValidIP", ktIp, "1..2.3", true},
        {"KTString isValidIP", ktIp, "001.002.003.004", true},
        {"KTString isValidIP", ktIp, "1.2.3.99999999999999999999", false},
        {"KTString isValidIP", ktIp, "", false},
        {"KTString isValidIP", ktIp, QString(), false},
        {"KTString validateIPStr", ktIpChars, "1.2.3.4", true},
        {"KTString validateIPStr", ktIpChars, "1.2.3.4 ", false},
        {"KTString validateIPStr", ktIpChars, "", true},
        {"KTString validateNumber", ktNumber, "12.5", true},
        {"KTString validateNumber", ktNumber, "-1", false},
        {"KTString validateChar", ktLetters, "AbcZ", true},
        {"KTString validateChar", ktLetters, "Ab1", false},
        {"KTString validateChar", ktLetters, QString::fromUtf8("\u00c4b"), false},
        {"KTString validateChar", ktLetters, "", false},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(c.test(c.text), c.expected) << c.operation << " of \"" << c.text.toStdString() << "\"";
    }
}

TEST(Validators, FirstThreeSegmentsDecideTheNetwork) {
    struct Case {
        QString a, b;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"10.0.1.5", "10.0.1.200", true},
        {"10.0.1.5", "10.0.2.5", false},
        {"10.0", "10.0.1.5", false},
        {"10.0.1.5", "10.0", false},
        {"10.0.1", "10.0.1.9", true},
        {"", "10.0.1.5", false},
        {QString(), "10.0.1.5", false},
        {"10.0.1.5", QString(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuorviGlobal::isFirstThreeSegmentsOfIP(c.a, c.b), c.expected)
            << c.a.toStdString() << " / " << c.b.toStdString();
    }
}

TEST(Validators, HexadecimalTextReadsAsSignedThirtyTwoBits) {
    struct Case {
        QString text;
        qint64 expected;
    };
    // Leading blanks, a sign and a 0x prefix are accepted, and reading stops at the first
    // character that is no hex digit, so "12xyz" gives 0x12, which is 18. The low 32 bits are then
    // taken as signed: "80000000" is 2147483648, less 4294967296 makes -2147483648. Text without
    // digits gives 0, so a caller cannot tell it from a real zero, just as "ffffffff" and "-1"
    // both give -1.
    const std::vector<Case> cases = {
        {"1a", 26},
        {"1A", 26},
        {"0x100", 256},
        {"0X100", 256},
        {"g12", 0},
        {"zz", 0},
        {"80000000", -2147483648LL},
        {"ffffffff", -1},
        {"7fffffff", 2147483647},
        {"00100140", 0x100140},
        {"  \t1f", 31},
        {"12xyz", 0x12},
        {"-1", -1},
        {"+10", 16},
        {"123456789", 0x23456789},  // only the low 32 bits stay
        {"0x", 0},
        {"", 0},
        {QString(), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuorviGlobal::numberWithHexString(c.text), c.expected) << '"' << c.text.toStdString() << '"';
    }
}

TEST(Validators, JsonTextBecomesContainersAndBack) {
    const QVariant command = QuorviGlobal::dictionaryWithJsonString(R"({"command":768})");
    // Stops the test on a wrong type, since toMap on anything but a map would give an empty one
    // and blur the cause.
    ASSERT_EQ(command.typeId(), QMetaType::QVariantMap);
    EXPECT_EQ(command.toMap().value("command").toLongLong(), 768);

    const QVariant list = QuorviGlobal::dictionaryWithJsonString(R"([1,"two"])");
    ASSERT_EQ(list.typeId(), QMetaType::QVariantList);
    EXPECT_EQ(list.toList().size(), 2);

    // An invalid QVariant is the one sign of failure. It also stands for a bare value such as 42,
    // as only objects and arrays are accepted, and for an object with text after it.
    for (const QString& bad : {QString("{"), QString(), QString(""), QString("42"), QString(R"({"a":1} trailing)")}) {
        EXPECT_FALSE(QuorviGlobal::dictionaryWithJsonString(bad).isValid()) << bad.toStdString();
    }

    EXPECT_EQ(QuorviGlobal::dictionaryWithJsonData(R"({"name":"Room"})").toMap().value("name").toString(), "Room");
    EXPECT_FALSE(QuorviGlobal::dictionaryWithJsonData(QByteArray()).isValid());
    EXPECT_FALSE(QuorviGlobal::dictionaryWithJsonData("{").isValid());

    const QVariantMap map{{"command", 769}, {"name", "Room 1"}};
    const QString text = QuorviGlobal::jsonStringWithDict(map);
    EXPECT_TRUE(text.contains('\n')) << "pretty-printed";
    // Compared after parsing, so that indentation and key order do not matter. The parsed 769 may
    // have another numeric type than the int put in; QVariant compares the two by value.
    EXPECT_EQ(QJsonDocument::fromJson(text.toUtf8()).toVariant().toMap(), map);
    EXPECT_TRUE(QuorviGlobal::jsonStringWithDict(QVariant(5)).isNull());

    // The line breaks inside go and a single one is put at the end, so the result is one line that
    // ends in a newline; empty text becomes just that newline.
    EXPECT_EQ(QuorviGlobal::jsonStrReplacelinebreak("{\n\"a\":1\n}"), "{\"a\":1}\n");
    EXPECT_EQ(QuorviGlobal::jsonStrReplacelinebreak(""), "\n");
}
