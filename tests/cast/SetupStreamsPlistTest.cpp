// Property lists from a receiver: odd text must be refused, never abort the process.
#include "cast/SetupStreamsPlist.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

namespace {

// A binary audio SETUP reply whose texts can be spoilt afterwards: "dataPort" 7010 beside a
// key and a string value (ASCII or UTF-16) that carry an 'X' where the test puts a NUL.
QByteArray audioReply(const char* extraKey, const char* extraValue) {
    plist_t stream = plist_new_dict();
    plist_dict_set_item(stream, "dataPort", plist_new_uint(7010));
    plist_dict_set_item(stream, extraKey, plist_new_string(extraValue));
    plist_t streams = plist_new_array();
    plist_array_append_item(streams, stream);
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "streams", streams);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    QByteArray out(bin, qsizetype(length));
    plist_to_bin_free(bin);
    plist_free(root);
    return out;
}

QByteArray replaced(QByteArray bytes, const QByteArray& from, const QByteArray& to) {
    const qsizetype at = bytes.indexOf(from);
    EXPECT_GE(at, 0) << "fixture lacks " << from.toHex().toStdString();
    if (at >= 0) bytes.replace(at, from.size(), to);
    return bytes;
}

const char* kXmlReply = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>streams</key><array><dict>
<key>dataPort</key><integer>7010</integer><key>KEY</key><string>VALUE</string>
</dict></array></dict></plist>)";

QByteArray xmlReply(const char* key, const char* value) {
    return QByteArray(kXmlReply).replace("KEY", key).replace("VALUE", value);
}

TEST(SetupStreamsPlistTest, ReadsTheDataPortOfCleanReplies) {
    EXPECT_EQ(SetupStreamsPlist::audioDataPort(audioReply("naXme", "vaXlue")), quint16(7010));
    EXPECT_EQ(SetupStreamsPlist::audioDataPort(audioReply("name", "\xC3\xA9X")), quint16(7010));
    EXPECT_EQ(SetupStreamsPlist::audioDataPort(xmlReply("name", "value")), quint16(7010));
    const QVariantMap stream = SetupStreamsPlist::parse(audioReply("name", "\xC3\xA9t\xC3\xA9"))
                                   .toMap().value("streams").toList().value(0).toMap();
    EXPECT_EQ(stream.value("name").toString(), QString::fromUtf8("\xC3\xA9t\xC3\xA9"));
}

TEST(SetupStreamsPlistTest, NulInAKeyOrStringIsMalformed) {
    struct Case {
        const char* name;
        QByteArray reply;
    };
    const Case cases[] = {
        {"binary key", replaced(audioReply("naXme", "value"), "naXme", QByteArray("na\0me", 5))},
        {"binary ASCII value", replaced(audioReply("name", "vaXlue"), "vaXlue", QByteArray("va\0lue", 6))},
        // A non-ASCII text is stored as UTF-16: the 'X' unit becomes U+0000.
        {"binary UTF-16 value", replaced(audioReply("name", "\xC3\xA9X"), QByteArray("\0X", 2), QByteArray(2, '\0'))},
        {"binary key of the outer dictionary", replaced(audioReply("name", "value"), "streams", QByteArray("str\0ams", 7))},
        {"XML key", xmlReply("na&#0;me", "value")},
        {"XML value", xmlReply("name", "va&#x0;lue")},
        {"XML raw NUL", xmlReply("name", "va\x01lue").replace('\x01', '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(SetupStreamsPlist::parse(c.reply).isValid());
        EXPECT_EQ(SetupStreamsPlist::audioDataPort(c.reply), std::nullopt);
    }
}

TEST(SetupStreamsPlistTest, DamagedBinaryTablesAreRefused) {
    const QByteArray good = audioReply("name", "value");
    QByteArray badOffsetTable = good;
    // The trailer's offset-table offset pointed past the end.
    badOffsetTable[badOffsetTable.size() - 1] = char(0xFF);
    badOffsetTable[badOffsetTable.size() - 2] = char(0xFF);
    QByteArray longString = good;
    // The "dataPort" key object claims 15 + more bytes than the list holds.
    longString = replaced(longString, QByteArray("\x58" "dataPort", 9), QByteArray("\x5F\x10\xF0" "ataPort", 10));
    for (const QByteArray& bytes : {badOffsetTable, longString, good.left(good.size() - 1), good.left(20)}) {
        EXPECT_EQ(SetupStreamsPlist::audioDataPort(bytes), std::nullopt);
    }
}

}  // namespace
