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

    // --- control-channel senders: annotation and keyboard (QuorviGlobalCommands.cpp) -------
    // Stores the annotating flag (any value but 0 is on), then sends "DRAW".
    static void startOrStopAnnotation(qint32 on);
    static void setAnnotationColor(qint32 color, qint32 size);
    // action 0 stroke begins, 2 stroke moves, 1 stroke ends; coordinates with six decimals.
    static void sendMsgAction(qint32 action, float x, float y);
    // Typed text: kind 1, the text's length, the text.
    static void inputKeyBoard(qint64 kind, qint64 length, const QString& content);

    // Puts every value back to its start value (tests only; the process never does).
    static void resetForTesting();
};
