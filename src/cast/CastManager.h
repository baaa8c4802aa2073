#pragma once

#include "cast/RTSP2.h"
#include "cast/ScreenEncoder.h"
#include "core/Device.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class AudioStream;
class CastMoreListManager;
class QVVirtualDisplayManager;
class VideoSockListManager;

// Told of the main receiver's session state.
class CastManagerOperator {
public:
    virtual ~CastManagerOperator() = default;
    virtual void monitorCallBack(const DevicePtr& device, qint32 mirrorStatusCode) = 0;
    // The receivers that show the screen are others now (showingReceivers).
    virtual void castReceiversChanged() {}
};

// What the choice of capture source depends on. On Linux the platform answers with the newest
// behaviour the machine can give; tests set every path.
struct CastSystemFacts {
    bool atLeast10_14 = true;
    bool atLeast12_3 = true;
    QString cpuBrand;  // null: QuorviGlobal's brand
};

// The capture source of a cast: exactly one of the three is set.
struct CastCaptureSource {
    std::shared_ptr<IntelVideoStreamSource> intel;
    std::shared_ptr<ArmVideoStreamSource> arm;
    std::shared_ptr<SckVideoStreamSource> sck;
    ScreenEncoder* encoder() const {
        if (sck) return sck.get();
        if (arm) return arm.get();
        return intel.get();
    }
};

// Makes the capture source of a kind (0 display stream, 1 screen input, 2 screen capture) for a
// cast of the main display or, with isVirtual, of the virtual extended display.
using CastCaptureSourceFactory =
    std::function<CastCaptureSource(qint64 videoStreamType, QVVirtualDisplayManager* manager, bool isVirtual)>;

struct CastManagerOptions {
    CastSystemFacts facts;
    // Must be given: the real sources are wired by the application.
    CastCaptureSourceFactory sourceFactory;
    // The shared audio source is made here unless a test gives one.
    std::function<std::shared_ptr<AudioStream>()> audioStreamFactory;
    // Where each receiver's session connects (the fixed ports unless a test changes them).
    std::function<RTSP2Options(const DevicePtr&)> sessionOptions;
    // The shared instances unless tests give others.
    CastMoreListManager* castMoreListManager = nullptr;
    VideoSockListManager* videoSockListManager = nullptr;
    QVVirtualDisplayManager* virtualDisplayManager = nullptr;
    // Reloads the cast-more window's list after a receiver dropped out.
    std::function<void()> castMoreWindowReload;
};

// One cast: the screen and sound mirrored to the main receiver and to the receivers picked for
// cast-more. One capture source and one audio stream feed one session per receiver. Main thread.
class CastManager : public RTSP2Operator {
public:
    CastManager(const DevicePtr& device, CastManagerOptions options);
    ~CastManager() override;
    CastManager(const CastManager&) = delete;
    CastManager& operator=(const CastManager&) = delete;

    // The kind of capture source for these facts.
    static qint64 chooseVideoStreamType(const CastSystemFacts& facts);
    // The options of a real cast: this machine's facts and the X11 capture sources.
    static CastManagerOptions productionOptions();

    void setCastManagerDelegate(CastManagerOperator* delegate) { castManagerDelegate = delegate; }
    void castMoreConfirmBtnClickEvent();
    void stopCastPack(bool removeVirtualDisplay);
    bool isBusy() const;
    // The main receiver took the cast: it answered the video setup.
    bool mainReceiverTookTheCast() const { return rtsp2 && rtsp2->videoSetupAnswered(); }
    void setMirrorPause(bool pause);
    bool getPauseMark() const;
    void sendScreenChange();
    void videoConnectiongChanged(const DevicePtr& device, qint64 state) override;
    void judgeCreatedVirtualDis();
    void virtualDisplayScaleChanged();
    std::shared_ptr<RTSP2> getRtsp2ByIp(const QString& ip) const;
    // The receivers whose video connection is up, in the order they came up.
    QList<DevicePtr> showingReceivers() const;

    bool isCastSourceExtendDisplay = false;
    CastManagerOperator* castManagerDelegate = nullptr;  // not owned
    DevicePtr mDevice;
    std::shared_ptr<RTSP2> rtsp2;
    QMap<QString, std::shared_ptr<RTSP2>> rtspDict;
    CastCaptureSource source;
    std::shared_ptr<AudioStream> audioStream;
    qint64 videoStreamType = 2;

private:
    std::shared_ptr<RTSP2> makeSession(const DevicePtr& device);
    // Stops a session and every connection it holds; it is released later, outside the
    // callbacks that may have led here.
    void closeSession(const std::shared_ptr<RTSP2>& session);
    void removeSessions(const QStringList& ips);
    void restartCapture();
    void setSourceDelegate(bool on);
    // Forgets the receivers of ips as showing the screen; the delegate hears of a change.
    void stopShowing(const QStringList& ips);

    CastManagerOptions options_;
    CastMoreListManager* castMoreListManager_;
    VideoSockListManager* videoSockListManager_;
    QVVirtualDisplayManager* virtualDisplayManager_;
    QList<std::shared_ptr<RTSP2>> retired_;
    QList<DevicePtr> showing_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<QObject> context_;
};
