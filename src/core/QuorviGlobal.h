#pragma once

#include "core/HistoryDeviceList.h"

#include <QHash>
#include <QIcon>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <optional>

class H264Decoder;
class QMenu;
class SerialQueue;
class StatusItem;
class Window;

// Process-wide state and utilities: every value lives for the whole run; class operations only.
// Further groups (history, direct-cast socket, shared-file types, validators, network facts,
// command senders) have their own sections below, so callers keep one global entry point.
class QuorviGlobal {
public:
    QuorviGlobal() = delete;

    // --- main window and status item -----------------------------------------------------
    static Window* getOnlyWindow();
    // A null window is ignored: once stored, the main window is never cleared.
    static void setOnlyWindow(Window* window);
    static QWidget* getSearchView();
    static void setSearchView(QWidget* view);
    // Builds the status item once, with the normal image and the given menu.
    static void initStatusItem(QMenu* menu);
    static StatusItem* statusItem();
    // Draws the status item now and after each change of the casting or paused flag (main
    // thread), in place of the active image while casting and the normal one otherwise; an empty
    // one gives those back.
    static void setStatusItemPresenter(std::function<void(StatusItem&)> present);
    // Blocks mouse input to the main window's content with a clear overlay (YES) or removes it.
    static void setIgnoreWindowMouseEvent(bool ignore);
    static QWidget* ignoreMouseView();

    // --- flags and values ------------------------------------------------------------------
    static bool getIsCasting();
    // Any thread; the status item follows on the main thread.
    static void setIsCasting(bool casting);
    // The output device in use before casting switched it (a sink name on Linux).
    static QString getDefaultAudioId();
    static void setDefaultAudioId(const QString& deviceId);
    static QString getLanguage();
    static void setLanguage(const QString& code);
    static bool getIsKeepAspectRatio();
    static void setIsKeepAspectRatio(bool keep);
    static bool getIsFirstSearchDevice();
    static void setIsFirstSearchDevice(bool first);
    static bool getIsCastAutoAccept();
    static void setIsCastAutoAccept(bool autoAccept);
    static bool getIsConnectByIp();
    static void setIsConnectByIp(bool byIp);
    static bool getIsConnectByPin();
    static void setIsConnectByPin(bool byPin);
    static QString getConnectPin();
    static void setConnectPin(const QString& pin);
    static qint64 getIsHostPreview();
    static void setIsHostPreview(qint64 type);
    static bool getIsSupportMasterCon();
    static void setIsSupportMasterCon(bool supported);
    static bool getIsAnnotation();
    static void setIsAnnotationState(bool annotating);  // written by the annotation sender
    static bool getIsWindowReceiver();
    static void setIsWindowReceiver(bool windows);
    static qint64 getServerDisconnectCastType();
    static void setServerDisconnectCastType(qint64 type);
    static bool getIsRecasting();
    static void setIsRecasting(bool recasting);
    static qint64 getVimtAtvVersion();
    static void setVimtAtvVersion(qint64 version);
    static bool getIsPauseCast();
    // Any thread; the status item follows on the main thread.
    static void setIsPauseCast(bool paused);
    static QString getSharedFilePath();
    static void setSharedFilePath(const QString& path);
    static std::shared_ptr<H264Decoder> getH264Decoder();
    static void setH264Decoder(std::shared_ptr<H264Decoder> decoder);
    static QString getMacCpuChipBrand();
    static void setMacCpuChipBrand(const QString& brand);
    static bool getIsPPTSlideShow();
    static void setIsPPTSlideShow(bool running);
    static qint64 getCastSourceType();
    static void setCastSourceType(qint64 type);
    // A 32-bit display id, returned zero-extended.
    static qint64 getVirtualDisplayID();
    static void setVirtualDisplayID(quint32 displayId);
    static bool getIsCreatedVirtualDisplay();
    static void setIsCreatedVirtualDisplay(bool created);
    static bool getIsPlayHostPreviewAudio();
    static void setIsPlayHostPreviewAudio(bool play);
    static qint64 getByomState();
    static void setByomState(qint64 state);
    static bool getIsCamExInstalled();
    static void setIsCamExInstalled(bool installed);
    static qint64 getServerType();
    static void setServerType(qint64 type);

    // --- serial queues -----------------------------------------------------------------------
    // Each create replaces the queue held before; the getters return null until then.
    static void createPingQueue();
    static void createRealmQueue();
    static void createCaptureQueue();
    static std::shared_ptr<SerialQueue> getPingQueue();
    static std::shared_ptr<SerialQueue> getRealmQueue();
    static std::shared_ptr<SerialQueue> getCaptureQueue();
    // Ends the history queue once everything queued on it has run; later history operations run
    // on the calling thread. The application ends it on its way out, before the process takes
    // down the database driver's globals that a queued write still uses.
    static void endRealmQueue();

    // --- feature-bit tests ---------------------------------------------------------------------
    static bool isSupportMasterCon(qint64 features);
    static bool judgeVimtAtv(qint64 features);

    // --- interface languages -------------------------------------------------------------------
    // The 38 interface language codes, in the order of the language menus.
    static QStringList lanCodes();

    // --- text validators and JSON conversions -----------------------------------------------
    // Pure tests on typed or reported texts; "character" means a UTF-16 code unit.
    // A dotted quad the system's strict IPv4 parser accepts: four decimal parts 0 to 255, nothing else.
    static bool isValidIPAddress(const QString& text);
    // A PIN has 6 or 8 characters.
    static bool ifEnterPinCountIsValid(const QString& text);
    // Every character is below 257 (YES for the empty text).
    static bool removeChinese(const QString& text);
    static bool ifContainDot(const QString& text);
    // Every character is a digit 0 to 9 (YES for the empty text).
    static bool compareCharter(const QString& text);
    static bool ifSixNumberPin(const QString& text);
    // Every character is a capital letter A to Z (YES for the empty text).
    static bool ifEightBigCharPin(const QString& text);
    // Both texts have at least three dot-separated parts and the first three are equal.
    static bool isFirstThreeSegmentsOfIP(const QString& a, const QString& b);
    // The hexadecimal number at the start of the text read as an unsigned 32-bit value and widened
    // with its sign ("ffffffff" gives -1); 0 for a null text or one that starts otherwise.
    static qint64 numberWithHexString(const QString& text);
    // The JSON object or array in the text (QVariantMap or QVariantList), or a null QVariant for a
    // null or empty text or one that does not parse.
    static QVariant dictionaryWithJsonString(const QString& text);
    // The same for bytes; a parse failure is logged.
    static QVariant dictionaryWithJsonData(const QByteArray& data);
    // Pretty-printed JSON of a map or list; a null text (and a log line) for anything else.
    static QString jsonStringWithDict(const QVariant& object);
    // The text without line feeds, followed by exactly one.
    static QString jsonStrReplacelinebreak(const QString& text);

    // --- network facts ---------------------------------------------------------------------------
    // The first IPv4 address of en0 or en1 (the first two LAN interfaces) in the system's order
    // that is not 127.0.0.1; null when there is none.
    static QString getMineIPAddress();
    // True when the machine is on a network: Wi-Fi, or any active connection (a wired LAN counts).
    static bool isConnectWIFI();
    // The network's name (the Wi-Fi SSID, else the active connection's name); empty when none.
    static QString getCurrentSSID();
    // The hardware model, or "Just an Apple Computer" when the system reports none.
    static QString machineModel();
    // The primary Ethernet address as twelve lower-case hexadecimal digits; empty when none.
    static QString getMineMacAddress();

    // --- connection history store; shared-file types, MIME map and log archives -------------
    // History operations run on the history queue (getRealmQueue): called from another thread
    // they wait for it; before start-up has made the queue they run on the calling thread.
    static void realm_insertOrUpdate(const HistoryDeviceList& record);
    // Deletes every record of both kinds.
    static void realm_deleteAll();
    static void realm_deleteByIp(const QString& ip);
    // All rows, unsorted (readers sort by timeInterval).
    static QList<HistoryDeviceList> realm_selectAll();
    // No row for a null or empty address, without opening the database.
    static std::optional<HistoryDeviceList> realm_selectByIp(const QString& ip);
    static void realm_insertOrUpdate_connectByIp(const ConnectByIpDeviceList& record);
    // The same as realm_deleteAll.
    static void realm_deleteAll_connectByIp();
    static void realm_deleteByIp_connectByIp(const QString& ip);
    static QList<ConnectByIpDeviceList> realm_selectAll_connectByIp();
    static std::optional<ConnectByIpDeviceList> realm_selectByIp_connectByIp(const QString& ip);
    // How long ago a time (seconds since 1970) was, as a localized text.
    static QString usageHistory(double timeInterval);

    // File extensions (without the dot) the user may share with a receiver.
    static QStringList getSupportedShareFileTypes();
    // ".ext" (lower case) -> MIME type of the "Openfile" command; "*/*" maps to the empty text.
    static QHash<QString, QString> getAllMimeType();
    // Zips the folder's contents into destination (off the main thread); logs and returns the result.
    static bool zipFolderAtPath(const QString& folder, const QString& destination);
    // Deletes the client log archives in folder, and the receiver log archives too when asked.
    static void deleteZipFilesInLogDirectory(const QString& folder, bool isDeleteServerLog);
    // The application's cache folder (not created here).
    static QString appCachePath();

    // --- control-channel senders: annotation and keyboard (QuorviGlobalCommands.cpp) -------
    // Stores the annotating flag (any value but 0 is on), then sends "DRAW".
    static void startOrStopAnnotation(qint32 on);
    static void setAnnotationColor(qint32 color, qint32 size);
    // action 0 stroke begins, 2 stroke moves, 1 stroke ends; coordinates with six decimals.
    static void sendMsgAction(qint32 action, float x, float y);
    // Typed text: kind 1, the text's length, the text.
    static void inputKeyBoard(qint64 kind, qint64 length, const QString& content);

    // --- direct-cast channel (TCP 51060) ---------------------------------------------------------
    // Replaces the direct-cast socket: the previous one is detached and dropped, the new one
    // reports to delegate on its own serial queue "com.quorvi.QuorviPub.directCast", connects
    // without a timeout and has a first read queued (tag 111). Null when the connect cannot
    // start. The socket lives on its queue's thread; the pointer identifies it, nothing more.
    static class AsyncSocket* createDirectCastSocket(const QString& host, qint64 port,
                                                     class AsyncSocketDelegate* delegate);
    // Writes the text on the direct-cast socket (tag 51060) and queues one read (tag 51060).
    static void directCastSendCommandToReceive(const QString& text);
    // The same kind of socket, held separately ("com.quorvi.QuorviPub.disConnectCast", tag 52030).
    static class AsyncSocket* createDisConnectCastSocket(const QString& host, qint64 port,
                                                         class AsyncSocketDelegate* delegate);
    // Closes the direct-cast socket and ends its queue, but only while it is still the given
    // one: a socket made since (a new connection) is left alone.
    static void closeDirectCastSocket(class AsyncSocket* socket);
    // An owner going away stops the sockets from reporting to it.
    static void detachDirectCastDelegate(class AsyncSocketDelegate* delegate);
    // Drops both sockets and their queues (tests only).
    static void resetDirectCastForTesting();

    // Puts every value back to its start value (tests only; the process never does).
    static void resetForTesting();
};
