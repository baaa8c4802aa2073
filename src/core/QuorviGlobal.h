#pragma once

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <memory>

class H264Decoder;
class QMenu;
class SerialQueue;
class StatusItem;
class Window;

// Process-wide state and utilities: every value lives for the whole run; class operations only.
// Groups of operations specified elsewhere (history, direct-cast socket, shared-file types,
// validators, network facts, command senders) join this class in their own sections below.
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
    // Blocks mouse input to the main window's content with a clear overlay (YES) or removes it.
    static void setIgnoreWindowMouseEvent(bool ignore);
    static QWidget* ignoreMouseView();

    // --- flags and values ------------------------------------------------------------------
    static bool getIsCasting();
    // Any thread; the status item's image follows on the main thread.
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

    // --- feature-bit tests ---------------------------------------------------------------------
    static bool isSupportMasterCon(qint64 features);
    static bool judgeVimtAtv(qint64 features);

    // --- interface languages -------------------------------------------------------------------
    // The 38 interface language codes, in the order of the language menus.
    static QStringList lanCodes();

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
    // An owner going away stops the sockets from reporting to it.
    static void detachDirectCastDelegate(class AsyncSocketDelegate* delegate);
    // Drops both sockets and their queues (tests only).
    static void resetDirectCastForTesting();

    // Puts every value back to its start value (tests only; the process never does).
    static void resetForTesting();
};
