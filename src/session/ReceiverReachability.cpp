/*
 * Turns the outcome of ICMP echoes to one host into signal image names handed to a sink. Start and
 * stop are moved to the main thread, where the echo client is made and deleted; its callbacks then
 * pick an image by round trip or loss. A client that exists blocks another start, so changing host
 * needs a stop first.
 */
#include "session/ReceiverReachability.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"

QString signalImageForRoundTrip(double milliseconds) {
    if (milliseconds > 100.0) return QLatin1String(kSignalRedImage);
    if (milliseconds < 50.0) return QLatin1String(kSignalGreenImage);
    return QLatin1String(kSignalYellowImage);
}

ReceiverPingClient::~ReceiverPingClient() { delete client_.data(); }

void ReceiverPingClient::onMain(std::function<void()> fn) {
    if (isMainThread()) {
        fn();
        return;
    }
    // Queued work holds only a weak reference, so it is dropped if this object is gone by then;
    // that needs an owner by shared_ptr.
    dispatchMain([weak = weak_from_this(), fn = std::move(fn)] {
        if (weak.lock()) fn();
    });
}

void ReceiverPingClient::startPing(const QString& host) {
    onMain([this, host] { runWithHostName(host); });
}

void ReceiverPingClient::stopPing() {
    onMain([this] {
        if (!client_) return;
        client_->stop();
        // Deleting also nulls the QPointer, which lets the next start make a new client.
        delete client_.data();
    });
}

void ReceiverPingClient::runWithHostName(const QString& host) {
    if (client_) return;
    host_ = host;
    client_ = new IcmpEchoClient(this);
    client_->setHostName(host);
    client_->setTimeout(kPingTimeoutSeconds);
    client_->setPingPeriod(kPingPeriodSeconds);
    QString why;
    if (client_->setUp(&why)) {
        client_->startPinging();
        return;
    }
    // The client stays, idle, so a second start does not try (and log) again.
    QVLogWarn("failed to start ping to {}: {}", host, why);
    show(QLatin1String(kSignalUnknownImage));
}

void ReceiverPingClient::show(const QString& image) {
    if (sink_) sink_(image);
}

void ReceiverPingClient::echoClientDidFail(const QString& error) {
    QVLogWarn("ping to {} failed: {}", host_, error);
    // Dropped after the report: the client is still on the stack.
    if (client_) client_->deleteLater();
    // Cleared now, as deleteLater leaves the pointer set until the event loop runs.
    client_ = nullptr;
}

void ReceiverPingClient::echoDidFailToSend(quint16 seq, const QString& error) {
    // Only logged: the last image stays.
    QVLogInfo("ping to {} icmp_seq={} not sent: {}", host_, seq, error);
}

void ReceiverPingClient::echoDidTimeout(quint16 seq) {
    QVLogInfo("ping to {} icmp_seq={} timed out", host_, seq);
    show(QLatin1String(kSignalRedImage));
}

void ReceiverPingClient::echoDidReceiveReply(quint16 seq, double roundTripSeconds) {
    (void)seq;
    // Seconds become milliseconds: 0.075 gives 75, hence yellow.
    show(signalImageForRoundTrip(roundTripSeconds * 1000.0));
}

void ReceiverPingClient::echoDidReceiveUnexpectedReply(quint16 seq) {
    QVLogInfo("ping to {} icmp_seq={}: unexpected reply", host_, seq);
    show(QLatin1String(kSignalRedImage));
}
