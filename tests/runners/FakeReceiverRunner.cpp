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
// A line "password <word>" makes it a receiver that asks for that device password (feature bit
// 0x40 in its discovery replies and server information) and refuses any other ("password set").
//
// With "files" it also has a moderator channel and offers files, served over HTTP on port 8080
// with ranges and an ETag. Lines on stdin: "serve <local file> <etag>" (what the URL serves from
// then on), "cut <bytes>" (answers bring at most that many body bytes, then the connection
// closes; -1 for whole answers), "if-range honoured|ignored", "length none|true" (answers without
// a Content-Length, or with their own), "offer <path> <name>" (the moderator offers
// http://<address>:8080/<path>), "invite <name>" (the moderator invites the sender to cast, naming
// the room; "invited"), "disconnect" (the moderator disconnects the sender; "disconnected"),
// "mirrorControl <n>" (the moderator's heartbeat answers carry "mirrorControl": n from then on, 1
// turning host preview on for the sender; "mirrorControl <n>"). It reports the running count of
// moderator connections ("moderator-connections <n>"; what it pushes goes to the latest),
// reports each request ("http <Range> <If-Range> -> <status> <body bytes sent>") and each
// moderator message ("moderator <json>").
//
//   quorvi_fake_receiver_runner <address> <receiver name> [files]
#include "cast/RTSP2.h"
#include "cast/RemoteController.h"
#include "cast/VideoConnection.h"
#include "peers/FakeAudioSink.h"
#include "core/Device.h"
#include "peers/FakeDiscoveryResponder.h"
#include "peers/FakeFileServer.h"
#include "peers/FakeMirrorReceiver.h"
#include "peers/FakeModerator.h"
#include "peers/FakeReceiver.h"
#include "peers/FakeSnapshotReceiver.h"
#include "peers/FakeVideoSink.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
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
    const bool files = argc == 4 && QByteArray(argv[3]) == "files";
    if (argc != 3 && !files) {
        std::fprintf(stderr, "usage: %s <address> <receiver name> [files]\n", argv[0]);
        return 2;
    }
    const QString address = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);

    // A socket bound to one unicast address receives no broadcast, so discovery takes them all.
    FakeDiscoveryResponder discovery(QStringLiteral("0.0.0.0"));
    // Feature bits 0x100: a professional receiver without a password; 0x100000: a moderator channel.
    const QString features = files ? QStringLiteral("100100") : QStringLiteral("100");
    discovery.setReplyFields({"QV", name, QString::number(FakeReceiver::kControlPort), "", "", features.rightJustified(8, '0'), "1e"});
    FakeReceiver receiver(address);
    receiver.scriptServerInfo(QJsonObject{{"name", name}, {"feature", features}, {"flavor", "standard"}});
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
    std::unique_ptr<FakeModerator> moderator;
    std::unique_ptr<FakeFileServer> fileServer;
    if (files) {
        moderator = std::make_unique<FakeModerator>(address, quint16(kModeratorPort));
        moderator->replyToHeartbeats = true;
        fileServer = std::make_unique<FakeFileServer>(address, quint16(8080));
        fileServer->onExchange = [](const FakeFileServer::Exchange& e) {
            const auto shown = [](const QByteArray& value) { return value.isEmpty() ? QByteArray("-") : value; };
            report("http " + shown(e.range) + " " + shown(e.ifRange) + " -> " + QByteArray::number(e.status) + " " +
                   QByteArray::number(e.sent));
        };
    }
    if (!discovery.isListening() || !receiver.start() || !mirror.isListening() || !video.isListening() ||
        !audio.isListening() || !remote.isListening() || !snapshots.isBound() ||
        (files && (!moderator->isListening() || !fileServer->isListening()))) {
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
    qsizetype moderatorSeen = 0;
    int moderatorConnections = 0;
    auto poll = [&] {
        if (moderator) {
            if (moderator->connectionCount() != moderatorConnections) {
                moderatorConnections = moderator->connectionCount();
                report("moderator-connections " + QByteArray::number(moderatorConnections));
            }
            for (; moderatorSeen < moderator->received().size(); ++moderatorSeen) {
                const QJsonObject& message = moderator->received()[moderatorSeen];
                if (!message.contains("heartbeat")) report("moderator " + QJsonDocument(message).toJson(QJsonDocument::Compact));
            }
        }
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
            const QByteArray line = commands.left(end).trimmed();
            const QList<QByteArray> words = line.split(' ');
            if (line == "close mirror") {
                mirror.closeConnection();
                report("closed mirror");
            } else if (words.size() == 2 && words[0] == "password") {
                const QString withPassword = QString::number(features.toLongLong(nullptr, 16) | 0x40, 16);
                discovery.setReplyFields({"QV", name, QString::number(FakeReceiver::kControlPort), "", "",
                                          withPassword.rightJustified(8, '0'), "1e"});
                receiver.clearScript();
                receiver.scriptServerInfo(QJsonObject{{"name", name}, {"feature", withPassword}, {"flavor", "standard"}});
                receiver.scriptPassword(words[1], "CHECKPASSWORD\r\nsuccess\r\n\r\n", "CHECKPASSWORD\r\nfailed\r\n\r\n");
                report("password set");
            } else if (fileServer && words.size() == 3 && words[0] == "serve") {
                QFile file(QString::fromLocal8Bit(words[1]));
                fileServer->serve(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray(), words[2]);
            } else if (fileServer && words.size() == 2 && words[0] == "cut") {
                fileServer->cut = words[1].toLongLong();
            } else if (fileServer && words.size() == 2 && words[0] == "if-range") {
                fileServer->honourIfRange = words[1] == "honoured";
            } else if (fileServer && words.size() == 2 && words[0] == "length") {
                fileServer->contentLength = words[1] == "none" ? FakeFileServer::kNoLength : FakeFileServer::kTrueLength;
            } else if (moderator && words.size() == 3 && words[0] == "offer") {
                moderator->pushMessage({{"requestShareFile", QStringLiteral("http://%1:8080/%2").arg(address, QString::fromUtf8(words[1]))},
                                        {"name", QString::fromUtf8(words[2])},
                                        {"mime", "text/plain"}});
                report("offered");
            } else if (moderator && words.size() >= 2 && words[0] == "invite") {
                moderator->pushMessage({{"inviteCast", QString::fromUtf8(line.mid(7))}});
                report("invited");
            } else if (moderator && line == "disconnect") {
                moderator->pushMessage({{"disconnectClient", 1}});
                report("disconnected");
            } else if (moderator && words.size() == 2 && words[0] == "mirrorControl") {
                moderator->heartbeatReplyExtras.insert("mirrorControl", words[1].toInt());
                report(line);
            }
        }
    });
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, poll);
    timer.start(20);
    report("ready");
    return app.exec();
}
