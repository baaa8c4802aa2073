/*
 * Builds the binary property lists that describe one stream for setup or teardown, and turns
 * received property lists, binary or XML, into Qt values. On the way out, each builder fills a
 * dictionary and hands it to streamsBody, which wraps it in a one-element "streams" array and
 * serializes it. On the way in, parse checks the raw texts first, lets libplist build the tree,
 * then copies it into nested QVariants. An invalid QVariant stands for input that was refused, so
 * audioDataPort can reject it by the same type test as a reply of the wrong shape.
 */
#include "cast/SetupStreamsPlist.h"

#include <QXmlStreamReader>
#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace SetupStreamsPlist {
namespace {

// Only a root may be held this way: plist_free releases the whole tree, so a node already placed
// in a parent must not be freed again.
struct PlistFree {
    void operator()(plist_t p) const {
        if (p) plist_free(p);
    }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// Takes ownership of stream: the array owns it, the root owns the array, and both go when the root
// is freed at return. Callers must not free or reuse the node.
QByteArray streamsBody(plist_t stream) {
    PlistPtr root(plist_new_dict());
    plist_t streams = plist_new_array();
    plist_array_append_item(streams, stream);
    plist_dict_set_item(root.get(), "streams", streams);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bin, &length);
    // Copies the bytes, so the library's buffer can be released right after.
    QByteArray out(bin, qsizetype(length));
    plist_to_bin_free(bin);
    return out;
}

// The caller keeps n within 8, the bytes a quint64 holds. The bytes 01 02 give (1 << 8) | 2 = 258.
quint64 bigEndian(const uchar* p, int n) {
    quint64 v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// libplist 2.2 aborts the process when a string or dictionary key it hands out holds a NUL byte
// (its getters assert that the length equals strlen), and it has no key getter that takes a
// length. So the raw list is checked before the library builds a tree from it: every text object
// of a binary list, and every text of an XML one, must be free of NUL.
bool binaryTextsAreClean(const QByteArray& bytes) {
    const auto* d = reinterpret_cast<const uchar*>(bytes.constData());
    const quint64 size = quint64(bytes.size());
    constexpr quint64 kHeader = 8, kTrailer = 32;
    if (size < kHeader + kTrailer) return false;
    const uchar* trailer = d + size - kTrailer;
    const int offsetSize = trailer[6];
    const quint64 objects = bigEndian(trailer + 8, 8);
    const quint64 tableAt = bigEndian(trailer + 24, 8);
    // tableAt is tested before it is subtracted, since these values are unsigned and a larger one
    // would wrap around to a huge remainder.
    if (offsetSize < 1 || offsetSize > 8 || objects > size || tableAt > size - kTrailer ||
        objects * quint64(offsetSize) > size - kTrailer - tableAt)
        return false;
    for (quint64 i = 0; i < objects; ++i) {
        const quint64 at = bigEndian(d + tableAt + i * quint64(offsetSize), offsetSize);
        if (at < kHeader || at >= size) return false;
        const int kind = d[at] >> 4;
        // 0x5 ASCII, 0x6 UTF-16 (big-endian units), 0x7 UTF-8.
        if (kind < 5 || kind > 7) continue;
        quint64 count = d[at] & 0x0F;
        quint64 p = at + 1;
        // A low nibble of 15 means the count follows as an integer object whose own low nibble is
        // the power of two of its byte length. For 5F 10 14, n is 1, count is 20 and the text
        // starts at at + 3.
        if (count == 0x0F) {
            if (p >= size || (d[p] >> 4) != 1 || (d[p] & 0x0F) > 3) return false;
            const int n = 1 << (d[p] & 0x0F);
            if (quint64(n) > size - p - 1) return false;
            count = bigEndian(d + p + 1, n);
            p += 1 + quint64(n);
        }
        const quint64 unit = kind == 6 ? 2 : 1;
        // Dividing the room left avoids the overflow that count * unit could hit with an 8-byte
        // count. p never exceeds size here, so the subtraction cannot wrap.
        if (count > (size - p) / unit) return false;
        const uchar* text = d + p;
        if (unit == 1) {
            if (std::memchr(text, 0, size_t(count))) return false;
        } else {
            // A single zero byte is normal in UTF-16, as in 00 41 for "A"; only a unit with both
            // bytes zero is a NUL.
            for (quint64 k = 0; k < count; ++k)
                if (text[2 * k] == 0 && text[2 * k + 1] == 0) return false;
        }
    }
    return true;
}

bool xmlTextsAreClean(const QByteArray& bytes) {
    // A NUL written as a character reference is refused by the reader as not well formed.
    QXmlStreamReader xml(bytes);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::Characters && xml.text().contains(QChar(0))) return false;
    }
    // Text that is not well-formed XML is refused here, before libplist sees it.
    return !xml.hasError();
}

// Shared by the whole recursion: once set, every further node returns at once and parse discards
// the partial result.
struct Reading {
    bool malformed = false;
};

// Copies everything it returns, so the result outlives the tree. A null node, one nested too deep
// or one of an unhandled type becomes an invalid QVariant in its place, without marking the list
// malformed.
QVariant toVariant(plist_t node, int depth, Reading& reading) {
    // Replies are at most a few KiB; the depth bound keeps a hostile nesting off the stack.
    if (!node || depth > 32 || reading.malformed) return {};
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key) break;
            map.insert(QString::fromUtf8(key), toVariant(value, depth + 1, reading));
            // The key is a copy the caller must free, while value still belongs to the dictionary.
            free(key);
        }
        free(it);
        return map;
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) list.append(toVariant(plist_array_get_item(node, i), depth + 1, reading));
        return list;
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // The qint64 makes the variant a LongLong, the exact type audioDataPort tests for. Values
        // above the signed 64-bit maximum come out negative.
        return qint64(v);
    }
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return bool(v);
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return v;
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        if (!s || std::memchr(s, 0, size_t(length))) {
            reading.malformed = true;
            return {};
        }
        return QString::fromUtf8(s, qsizetype(length));
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        return QByteArray(p, qsizetype(length));
    }
    default:
        return {};
    }
}

}  // namespace

QByteArray videoSetup(const QByteArray& machineName, bool extendScreen, bool touchbackVersion) {
    plist_t s = plist_new_dict();
    plist_dict_set_item(s, "type", plist_new_uint(uint64_t(kVideoStreamType)));
    // Optional keys are left out when their flag is false, not written as 0.
    if (touchbackVersion) plist_dict_set_item(s, "macTouchbackVersion", plist_new_uint(uint64_t(1)));
    plist_dict_set_item(s, "MacOSXStream", plist_new_bool(1));
    plist_dict_set_item(s, "machine_name", plist_new_data(machineName.constData(), uint64_t(machineName.size())));
    plist_dict_set_item(s, "showKeyboardMenu", plist_new_bool(1));
    if (extendScreen) plist_dict_set_item(s, "extend_screen", plist_new_uint(uint64_t(1)));
    return streamsBody(s);
}

QByteArray audioSetup() {
    plist_t s = plist_new_dict();
    plist_dict_set_item(s, "type", plist_new_uint(uint64_t(kAudioStreamType)));
    plist_dict_set_item(s, "audioFormat", plist_new_uint(uint64_t(kAudioFormat)));
    return streamsBody(s);
}

QByteArray teardown() {
    plist_t s = plist_new_dict();
    plist_dict_set_item(s, "type", plist_new_uint(uint64_t(kVideoStreamType)));
    return streamsBody(s);
}

QVariant parse(const QByteArray& bytes) {
    if (bytes.isEmpty()) return {};
    const bool binary = plist_is_binary(bytes.constData(), uint32_t(bytes.size()));
    // Must come before plist_from_memory, because the library's asserts would end the process
    // before toVariant could report anything.
    if (!(binary ? binaryTextsAreClean(bytes) : xmlTextsAreClean(bytes))) return {};
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    // Frees the tree on every return below; root stays null when the library could not read the
    // list.
    PlistPtr owner(root);
    Reading reading;
    QVariant out = toVariant(root, 0, reading);
    if (reading.malformed) return {};
    return out;
}

// Reads only the first stream's port. The type must match exactly, so a port sent as a string is
// refused, as are 0 and 65536.
std::optional<quint16> audioDataPort(const QByteArray& replyBody) {
    const QVariant root = parse(replyBody);
    if (root.typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariant streams = root.toMap().value("streams");
    if (streams.typeId() != QMetaType::QVariantList) return std::nullopt;
    const QVariantList list = streams.toList();
    if (list.isEmpty() || list.first().typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariant port = list.first().toMap().value("dataPort");
    if (port.typeId() != QMetaType::LongLong) return std::nullopt;
    // Taken as a signed 32-bit value, then bounded to what a UDP port can be.
    const qint32 value = qint32(port.toLongLong());
    if (value < 1 || value > 65535) return std::nullopt;
    return quint16(value);
}

}  // namespace SetupStreamsPlist
