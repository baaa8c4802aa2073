// Shared-file types, the MIME map, log archives and the cache folder of QuorviGlobal.

#include "core/LogArchive.h"
#include "core/QuorviGlobal.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "support/ZipArchive.h"

// The names are lower case and have no leading dot, while the keys of getAllMimeType() do have
// one: "tgz" here is ".tgz" there. Each name listed here has a MIME entry under its dotted form,
// so a type added here needs a key in that table too. Code that checks a file name against this
// list has to cut off the dot and lower the case first, as "PDF" or ".pdf" would not match "pdf".
QStringList QuorviGlobal::getSupportedShareFileTypes() {
    return {"mp1",  "mp2",   "ra",   "m4r",  "omg",  "dts",   "ac3",  "flac", "mp4",  "fl",   "flv",  "f4v",
            "vob",  "pmp",   "3dm",  "3dv",  "3gp",  "3gpp",  "3g2",  "3gpp2", "ape", "apk",  "asf",  "aac",
            "amr",  "awb",   "avi",  "bmp",  "c",    "csv",   "conf", "cpp",  "epub", "fb2",  "gif",  "gtar",
            "gz",   "h",     "htm",  "html", "java", "js",    "log",  "m3u",  "m4a",  "m4b",  "m4p",  "m4u",
            "m4v",  "mov",   "mp3",  "mpc",  "mpe",  "mpeg",  "mpg",  "mpg4", "mpga", "msg",  "mka",  "mid",
            "midi", "pls",   "m3u8", "xmf",  "rtttl", "smf",  "imy",  "rtx",  "ota",  "mxmf", "ogg",  "oga",
            "ogv",  "pdf",   "pps",  "ppt",  "pptx", "prop",  "ram",  "rar",  "rc",   "rmvb", "rm",   "rtf",
            "sh",   "tar",   "tgz",  "txt",  "ts",   "tp",    "m2ts", "wav",  "wma",  "webm", "wmv",  "wbmp",
            "webp", "wps",   "wpl",  "xml",  "z",    "zip",   "mkv",  "jpg",  "png",  "jpeg", "doc",  "docx",
            "xls",  "xlsx"};
}

// Gives a map from dotted extension to MIME type. The table is written the other way round, one
// type with its extensions, so that a type shared by many extensions is spelled once: ".jpeg" and
// ".jpg" both come out as "image/jpeg". The map is built anew on each call, so a caller with many
// lookups does better to keep the result.
QHash<QString, QString> QuorviGlobal::getAllMimeType() {
    // Static, so the table and the arrays behind its initializer lists are set up once and outlive
    // the call. The strings are read as Latin-1 below, so entries should stay plain ASCII.
    static const struct {
        const char* type;
        std::initializer_list<const char*> keys;
    } kGroups[] = {
        {"audio/cedara", {".mp1", ".ra", ".m4r", ".omg", ".dts", ".ac3", ".flac", ".ape"}},
        {"audio/x-mpeg", {".mp2", ".mp3", ".ogg", ".oga"}},
        {"application/x-android-drm-fl", {".fl"}},
        {"video/cedarx", {".flv", ".f4v", ".vob", ".pmp", ".3dm", ".3dv"}},
        {"video/3gpp", {".3gp", ".3gpp"}},
        {"video/3gpp2", {".3g2", ".3gpp2"}},
        {"application/vnd.android.package-archive", {".apk"}},
        {"video/x-ms-asf", {".asf"}},
        {"audio/aac-adts", {".aac"}},
        {"audio/amr", {".amr"}},
        {"audio/amr-wb", {".awb"}},
        {"video/x-msvideo", {".avi"}},
        {"image/bmp", {".bmp"}},
        {"text/plain", {".c", ".conf", ".cpp", ".h", ".java", ".log", ".prop", ".rc", ".sh", ".txt", ".xml"}},
        {"text/csv", {".csv"}},
        {"application/msword", {".doc", ".docx"}},
        {"application/msexcel", {".xls", ".xlsx"}},
        {"application/epub", {".epub"}},
        {"application/fb2", {".fb2"}},
        {"image/gif", {".gif"}},
        {"application/x-gtar", {".gtar"}},
        {"application/x-gzip", {".gz"}},
        {"text/html", {".htm", ".html"}},
        {"image/jpeg", {".jpeg", ".jpg"}},
        {"image/png", {".png"}},
        {"application/x-javascript", {".js"}},
        {"application/x-mpegurl", {".m3u"}},
        {"audio/mp4a-latm", {".m4a", ".m4b", ".m4p"}},
        {"video/vnd.mpegurl", {".m4u"}},
        {"video/x-m4v", {".m4v"}},
        {"video/quicktime", {".mov"}},
        {"video/mp4", {".mp4", ".mpg4"}},
        {"application/vnd.mpohun.certificate", {".mpc"}},
        {"video/mpeg", {".mpe", ".mpeg", ".mpg"}},
        {"audio/mpeg", {".mpga"}},
        {"application/vnd.ms-outlook", {".msg"}},
        {"audio/x-matroska", {".mka"}},
        {"audio/midi", {".mid", ".midi", ".xmf", ".rtttl", ".rtx", ".ota", ".mxmf"}},
        {"audio/x-scpls", {".pls"}},
        {"audio/x-mpegurl", {".m3u8"}},
        {"audio/sp-midi", {".smf"}},
        {"audio/imelody", {".imy"}},
        {"video/ogg", {".ogv"}},
        {"application/pdf", {".pdf"}},
        {"application/vnd.ms-powerpoint", {".pps", ".ppt", ".pptx"}},
        {"audio/x-pn-realaudio", {".ram", ".rm"}},
        {"application/x-rar-compressed", {".rar"}},
        {"video/vnd.rn-realvideo", {".rmvb"}},
        {"application/rtf", {".rtf"}},
        {"application/x-tar", {".tar"}},
        {"application/x-compressed", {".tgz"}},
        {"video/mp2ts", {".ts", ".tp", ".m2ts"}},
        {"audio/x-wav", {".wav"}},
        {"audio/x-ms-wma", {".wma"}},
        {"video/webm", {".webm"}},
        {"video/x-ms-wmv", {".wmv"}},
        {"image/vnd.wap.wbmp", {".wbmp"}},
        {"image/webp", {".webp"}},
        {"application/vnd.ms-works", {".wps"}},
        {"application/vnd.ms-wpl", {".wpl"}},
        {"application/x-compress", {".z"}},
        {"application/zip", {".zip"}},
        {"video/*", {".mkv"}},
        {"", {"*/*"}},
    };
    QHash<QString, QString> map;
    // insert() replaces an existing key, so an extension listed under two types would silently
    // take the later one. Keep each extension in a single group. An extension that is not in the
    // table gets no entry, and QHash::value() then returns an empty string.
    for (const auto& group : kGroups)
        for (const char* key : group.keys) map.insert(QString::fromLatin1(key), QString::fromLatin1(group.type));
    return map;
}

// Returns whether the archive was created. The error text is not passed on to the caller, only
// logged.
bool QuorviGlobal::zipFolderAtPath(const QString& folder, const QString& destination) {
    QString error;
    // The archive call takes the destination first and the folder second, the reverse of this
    // function's own parameters. Both are strings, so the compiler would not notice a swap.
    const bool ok = ZipArchive::createZipFileAtPath(destination, folder, &error);
    if (ok) {
        QVLogInfo("Folder successfully zipped!");
    } else {
        QVLogError("Failed to zip the folder.");
        // The folder and the reason appear only at debug level; the error line above carries
        // neither, so a log without debug output shows just that zipping failed.
        QVLogDebug("zip {}: {}", folder, error);
    }
    return ok;
}

void QuorviGlobal::deleteZipFilesInLogDirectory(const QString& folder, bool isDeleteServerLog) {
    // Which archives go is decided in LogArchive; this adds only the application's bundle name to
    // the caller's choice.
    LogArchive::deleteZipFilesInLogDirectory(folder, isDeleteServerLog, BundleInfo::bundleName());
}

// The path is passed on as the platform layer gives it and is logged on every call. Nothing here
// creates the folder or checks that it exists.
QString QuorviGlobal::appCachePath() {
    const QString path = Paths::cacheDir();
    QVLogInfo("cachePath:{}", path);
    return path;
}
