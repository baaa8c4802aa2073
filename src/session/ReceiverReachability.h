#pragma once

#include "session/SessionServices.h"
#include "support/IcmpEchoClient.h"

#include <QPointer>
#include <memory>

inline constexpr const char* kSignalRedImage = "ic_signal_red";
inline constexpr const char* kSignalYellowImage = "ic_signal_yellow";
inline constexpr const char* kSignalGreenImage = "ic_signal_green";
inline constexpr const char* kSignalUnknownImage = "ic_signal_unknown";
inline constexpr double kPingTimeoutSeconds = 3.0;
inline constexpr double kPingPeriodSeconds = 0.9;

// The signal image of a round trip: green under 50 ms, red over 100 ms, yellow between (both
// ends included).
QString signalImageForRoundTrip(double milliseconds);

// The connected page's reachability ping: an ICMP echo to the receiver every 0.9 s, each
// answered within 3 s or counted lost, reported to the page as a signal image. Start and stop may
// come from any thread; the client lives on the main thread.
class ReceiverPingClient final : public ReceiverPing,
                                 public IcmpEchoDelegate,
                                 public std::enable_shared_from_this<ReceiverPingClient> {
public:
    ReceiverPingClient() = default;
    ~ReceiverPingClient() override;

    void startPing(const QString& host) override;
    void stopPing() override;
    void setSignalImageSink(SignalImageSink sink) override { sink_ = std::move(sink); }

    // runWithHostName: makes and starts the client unless one exists. Main thread.
    void runWithHostName(const QString& host);
    bool hasClient() const { return !client_.isNull(); }
    IcmpEchoClient* client() const { return client_; }

    void echoClientDidFail(const QString& error) override;
    void echoDidFailToSend(quint16 seq, const QString& error) override;
    void echoDidTimeout(quint16 seq) override;
    void echoDidReceiveReply(quint16 seq, double roundTripSeconds) override;
    void echoDidReceiveUnexpectedReply(quint16 seq) override;

private:
    void show(const QString& image);
    void onMain(std::function<void()> fn);

    QPointer<IcmpEchoClient> client_;
    QString host_;
    SignalImageSink sink_;
};
