#include "cast/SetupStreamsPlist.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace SetupStreamsPlist {
namespace {

struct PlistFree {
    void operator()(plist_t p) const {
        if (p) plist_free(p);
    }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

QByteArray streamsBody(plist_t stream) {
    PlistPtr root(plist_new_dict());
    plist_t streams = plist_new_array();
    plist_array_append_item(streams, stream);
    plist_dict_set_item(root.get(), "streams", streams);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bin, &length);
    QByteArray out(bin, qsizetype(length));
    plist_to_bin_free(bin);
    return out;
}

QVariant toVariant(plist_t node, int depth) {
    // Replies are at most a few KiB; the depth bound keeps a hostile nesting off the stack.
    if (!node || depth > 32) return {};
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
            map.insert(QString::fromUtf8(key), toVariant(value, depth + 1));
            free(key);
        }
        free(it);
        return map;
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) list.append(toVariant(plist_array_get_item(node, i), depth + 1));
        return list;
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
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
        char* s = nullptr;
        plist_get_string_val(node, &s);
        const QString out = QString::fromUtf8(s);
        free(s);
        return out;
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

QByteArray videoSetup(const QByteArray& machineName, bool extendScreen) {
    plist_t s = plist_new_dict();
    plist_dict_set_item(s, "type", plist_new_uint(uint64_t(kVideoStreamType)));
    plist_dict_set_item(s, "macTouchbackVersion", plist_new_uint(uint64_t(1)));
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
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    PlistPtr owner(root);
    return toVariant(root, 0);
}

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
