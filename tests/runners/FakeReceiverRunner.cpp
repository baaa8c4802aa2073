// A fake receiver as a process of its own, for end-to-end runs of the real application in
// another network namespace: it answers discovery probes (broadcast ones too, so it listens on
// every address), the control channel and a mirroring session (session, video, audio and remote
// control on their fixed ports) and snapshot requests (a picture of its screen as JPEG fragments)
// on the given address. It reports on stdout, one line apiece, for the test that started it:
// each probe ("probe"), each control request ("request <command>"), the running count of
// snapshot requests ("snapshot <n>"),
// each session request ("mirror <method>"), the running counts of video frames and audio frames
// its own decoders made of the stream ("video <n>", "audio <n>"), of decoded samples louder than
// quiet ("loud <n>"), and what was wrong with the streams ("fault video|audio <what>").
// A line "close mirror" on stdin makes it close the mirroring session from its side, as a
// receiver that ends the cast does ("closed mirror").
//
//   quorvi_fake_receiver_runner <address> <receiver name>
#include "cast/RTSP2.h"
#include "cast/RemoteController.h"
#include "cast/VideoConnection.h"
#include "peers/FakeAudioSink.h"
#include "peers/FakeDiscoveryResponder.h"
#include "peers/FakeMirrorReceiver.h"
#include "peers/FakeReceiver.h"
#include "peers/FakeSnapshotReceiver.h"
#include "peers/FakeVideoSink.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QJsonObject>
#include <QPainter>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

void report(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The receiver's screen as its snapshot: a slide with a title bar and a chart, as JPEG.
QByteArray screenSnapshot() {
    QImage image(1280, 720, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(245, 247, 250));
    p.fillRect(QRect(0, 0, 1280, 90), QColor(40, 127, 208));
    const QColor bars[] = {QColor(242, 153, 74), QColor(39, 174, 96), QColor(155, 81, 224), QColor(235, 87, 87)};
    for (int i = 0; i < 4; ++i) p.fillRect(QRect(128 + i * 128, 630 - 90 - i * 72, 80, 90 + i * 72), bars[i]);
    for (int i = 0; i < 5; ++i) p.fillRect(QRect(768, 180 + i * 72, 420 - i * 32, 18), QColor(200, 205, 212));
    p.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 85);
    return jpeg;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <address> <receiver name>\n", argv[0]);
        return 2;
    }
    const QString address = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);

    // A socket bound to one unicast address receives no broadcast, so discovery takes them all.
    FakeDiscoveryResponder discovery(QStringLiteral("0.0.0.0"));
    // Feature bits 0x100: a professional receiver without a password.
    discovery.setReplyFields({"QV", name, QString::number(FakeReceiver::kControlPort), "", "", "00000100", "1e"});
    FakeReceiver receiver(address);
    receiver.scriptServerInfo(QJsonObject{{"name", name}, {"feature", "100"}, {"flavor", "standard"}});
    const QHostAddress host(address);
    FakeMirrorReceiver mirror(host, kMirrorSessionPort);
    FakeVideoSink video(host, VideoConnection::kMirrorStreamPort);
    FakeAudioSink audio(host);
    // Snapshot requests come to the discovery port; the replies leave from a port of their own
    // (the preview takes the pictures from the receiver's address, whatever the port).
    FakeSnapshotReceiver snapshots(address);
    // Fragments of 8 KB or less, three at least (an image is complete at its last fragment).
    const QByteArray snapshot = screenSnapshot();
    const QList<QByteArray> snapshotReply =
        FakeSnapshotReceiver::fragments(snapshot, std::max(3, int(snapshot.size() / 8000) + 1));
    mirror.setAudioDataPort(audio.port());
    // A new session replaces the stream of the one before, as a receiver does: a sender whose link
    // dropped cannot say goodbye on the old connection before it streams on a new one.
    if (auto* sessions = mirror.findChild<QTcpServer*>()) {
        QObject::connect(sessions, &QTcpServer::newConnection, &video, [&video] { video.closeConnection(); });
    }
    // Remote control is taken and read, never used.
    QTcpServer remote;
    remote.listen(host, kRemoteControlPort);
    QObject::connect(&remote, &QTcpServer::newConnection, [&remote] {
        while (QTcpSocket* s = remote.nextPendingConnection()) {
            QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    if (!discovery.isListening() || !receiver.start() || !mirror.isListening() || !video.isListening() ||
        !audio.isListening() || !remote.isListening() || !snapshots.isBound()) {
        std::fprintf(stderr, "cannot listen on %s\n", argv[1]);
        return 1;
    }

    // The fakes only record what they receive; what is new is reported a moment later.
    int probesSeen = 0;
    int requestsSeen = 0;
    qsizetype mirrorSeen = 0;
    qsizetype discoveryDatagramsSeen = 0;
    qsizetype snapshotRequests = 0;
    qsizetype videoFrames = 0;
    int audioFrames = 0;
    size_t loudSamples = 0;
    size_t samplesCounted = 0;
    qsizetype videoFaultsSeen = 0;
    qsizetype audioFaultsSeen = 0;
    auto poll = [&] {
        for (; probesSeen < discovery.probeCount(); ++probesSeen) report("probe");
        const QList<FakeReceiver::Request> requests = receiver.requests();
        for (; requestsSeen < requests.size(); ++requestsSeen) report("request " + requests[requestsSeen].command);
        const qsizetype requestsBefore = snapshotRequests;
        for (; discoveryDatagramsSeen < discovery.received().size(); ++discoveryDatagramsSeen) {
            const FakeDiscoveryResponder::Datagram& d = discovery.received()[discoveryDatagramsSeen];
            if (d.data.mid(20, 12) != "getScreenCap") continue;
            ++snapshotRequests;
            snapshots.send(snapshotReply, d.from, d.fromPort);
        }
        if (snapshotRequests != requestsBefore) report("snapshot " + QByteArray::number(snapshotRequests));
        for (; mirrorSeen < mirror.requests.size(); ++mirrorSeen) report("mirror " + mirror.requests[mirrorSeen].method.toUtf8());
        if (video.frames.size() != videoFrames) {
            videoFrames = video.frames.size();
            report("video " + QByteArray::number(videoFrames));
        }
        if (audio.decodedFrames() != audioFrames) {
            audioFrames = audio.decodedFrames();
            report("audio " + QByteArray::number(audioFrames));
            const std::vector<float>& samples = audio.leftSamples();
            const std::vector<float> fresh(samples.begin() + qsizetype(samplesCounted), samples.end());
            samplesCounted = samples.size();
            if (const size_t loud = FakeAudioSink::countLouder(fresh, 0.05f)) {
                loudSamples += loud;
                report("loud " + QByteArray::number(qulonglong(loudSamples)));
            }
        }
        for (; videoFaultsSeen < video.protocolErrors.size(); ++videoFaultsSeen)
            report("fault video " + video.protocolErrors[videoFaultsSeen].toUtf8());
        for (; audioFaultsSeen < audio.faults().size(); ++audioFaultsSeen)
            report("fault audio " + audio.faults()[audioFaultsSeen].toUtf8());
    };
    // The test's commands, one a line.
    QByteArray commands;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        commands.append(chunk, qsizetype(n));
        for (qsizetype end; (end = commands.indexOf('\n')) >= 0; commands.remove(0, end + 1)) {
            if (commands.left(end).trimmed() == "close mirror") {
                mirror.closeConnection();
                report("closed mirror");
            }
        }
    });
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, poll);
    timer.start(20);
    report("ready");
    return app.exec();
}
