#pragma once

#include "PrivateBus.h"
#include "platform/ScreenCapture.h"

#include <QMap>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <vector>

// A Wayland desktop with nobody at it, for capture through the desktop portal: sway on its
// headless backend showing our painter client, PipeWire with WirePlumber, and xdg-desktop-portal
// with its wlroots backend set to pick the one output without a dialog, all on a private bus and
// runtime folder. sway refuses to run as root, so under root sway and its client run as the user
// nobody. Debian 12's portal backend is given runners/ScreencopyShmOffer.c so it casts a
// compositor without a GPU.
// Every process dies with the stack (and with the test process).
class HeadlessWaylandStack {
public:
    struct Options {
        QSize size{640, 480};
        // The painter's turn period in ms (0: a still picture).
        int paintPeriodMs = 0;
    };
    static constexpr const char* kOutputName = "HEADLESS-1";
    // The painter client (runners/WaylandPainterRunner.cpp); it runs on X11 as well.
    static QString painterExecutable();

    explicit HeadlessWaylandStack(const Options& options);
    ~HeadlessWaylandStack();
    HeadlessWaylandStack(const HeadlessWaylandStack&) = delete;
    HeadlessWaylandStack& operator=(const HeadlessWaylandStack&) = delete;

    // Empty once everything runs; else why not (a test skips with it).
    QString unavailable() const { return unavailable_; }
    QString busAddress() const { return bus_ ? bus_->address() : QString(); }
    // The pictures the painter has drawn so far.
    int shown();
    // The end of what each process wrote on stderr, for a failure's message.
    QString diagnostics();

private:
    // asUser: as the desktop's user (sway and its client); the services run as the test does,
    // since the portal reads its callers' /proc entries.
    // preload: a library put before the program's own (LD_PRELOAD).
    QProcess* launch(const QString& name, const QString& program, const QStringList& arguments, bool asUser = false,
                     const QString& preload = QString());
    bool fail(const QString& why, QProcess* process = nullptr);
    bool start(const Options& options);

    QTemporaryDir dir_;
    QString runtime_;
    std::unique_ptr<PrivateBus> bus_;
    std::vector<std::unique_ptr<QProcess>> processes_;
    QProcess* painter_ = nullptr;
    QByteArray painterOutput_;
    QString waylandDisplay_;
    bool asNobody_ = false;
    QString unavailable_;
    QMap<QString, QByteArray> logs_;
};

// The portal's capture with the stack's output of that size as the one display (a test's own
// screens are the offscreen platform's).
class StackOutputCapture final : public ScreenCapture {
public:
    StackOutputCapture(std::shared_ptr<ScreenCapture> portal, QSize output) : portal_(std::move(portal)), output_(output) {}
    std::vector<CaptureDisplay> displays(OptionalError*) override {
        CaptureDisplay d;
        d.displayId = 1;
        d.frame = QRect(QPoint(0, 0), output_);
        d.isMain = true;
        d.name = QString::fromLatin1(HeadlessWaylandStack::kOutputName);
        return {d};
    }
    std::unique_ptr<CaptureStream> createStream(const CaptureStreamConfiguration& configuration, CaptureStream::FrameHandler onFrame,
                                                CaptureStream::StoppedHandler onStopped, OptionalError* error) override {
        return portal_->createStream(configuration, std::move(onFrame), std::move(onStopped), error);
    }

private:
    std::shared_ptr<ScreenCapture> portal_;
    QSize output_;
};
