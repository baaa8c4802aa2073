// A fake receiver as a process of its own, for end-to-end runs of the real application in
// another network namespace: it answers discovery probes (broadcast ones too, so it listens on
// every address) and the control channel on the given address, and reports each probe and
// each control request on stdout, one line apiece, for the test that started it.
//
//   quorvi_fake_receiver_runner <address> <receiver name>
#include "peers/FakeDiscoveryResponder.h"
#include "peers/FakeReceiver.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QTimer>
#include <cstdio>

namespace {

void report(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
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
    if (!discovery.isListening() || !receiver.start()) {
        std::fprintf(stderr, "cannot listen on %s\n", argv[1]);
        return 1;
    }

    // The fakes only record what they receive; what is new is reported a moment later.
    int probesSeen = 0;
    int requestsSeen = 0;
    auto poll = [&] {
        for (; probesSeen < discovery.probeCount(); ++probesSeen) report("probe");
        const QList<FakeReceiver::Request> requests = receiver.requests();
        for (; requestsSeen < requests.size(); ++requestsSeen) report("request " + requests[requestsSeen].command);
    };
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, poll);
    timer.start(20);
    report("ready");
    return app.exec();
}
