// Pictures of the preview windows for a person to look at (build/tests/pictures/preview_*.png),
// and, under the test X server, the window showing a decoded libx264 clip.

#include "H264Clip.h"
#include "PreviewTestSupport.h"

#include "core/LanguageManager.h"
#include "preview/H264Decoder.h"
#include "preview/HostPreviewWindowController.h"
#include "preview/PreviewVideoView.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QToolButton>
#include <QWindow>
#include <cmath>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

using namespace previewtest;

namespace {

// A receiver's screen: a slide with a title bar, a chart and text lines.
QImage receiverScreen(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(245, 247, 250));
    p.fillRect(QRect(0, 0, width, height / 8), QColor(40, 127, 208));
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(height / 16);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(width / 20, 0, width, height / 8), Qt::AlignVCenter, QStringLiteral("Quarterly review"));
    const QColor bars[] = {QColor(242, 153, 74), QColor(39, 174, 96), QColor(155, 81, 224), QColor(235, 87, 87)};
    for (int i = 0; i < 4; ++i) {
        const int h = height / 8 + i * height / 10;
        p.fillRect(QRect(width / 10 + i * width / 10, height * 7 / 8 - h, width / 16, h), bars[i]);
    }
    p.setPen(QColor(80, 80, 80));
    for (int i = 0; i < 5; ++i)
        p.fillRect(QRect(width * 6 / 10, height / 4 + i * height / 10, width / 3 - i * width / 40, height / 40),
                   QColor(200, 205, 212));
    return image;
}

// The picture holds the image, as a decoder's picture holds its frame: the window draws it later.
DecodedPicture pictureOf(QImage image) {
    const auto kept = std::make_shared<const QImage>(std::move(image));
    DecodedPicture picture;
    picture.format = DecodedPicture::Format::BGRA;
    picture.width = kept->width();
    picture.height = kept->height();
    picture.planes[0] = kept->constBits();
    picture.strides[0] = int(kept->bytesPerLine());
    picture.owner = kept;
    return picture;
}

class PreviewPictures : public ::testing::Test {
protected:
    PreviewPictures() {
        clock.install();
        LanguageManager::sharedManager().setLanguage("en");
    }
    ~PreviewPictures() override {
        windows.clear();
        DataManage::sharedDataManage().curConnectDevice.reset();
    }
    template <class W = HostPreviewWindowController>
    W* open() {
        auto w = std::make_unique<W>(feed);
        w->deleteAfterClose = false;
        w->show();
        QApplication::processEvents();
        W* raw = w.get();
        windows.push_back(std::move(w));
        return raw;
    }
    void save(QWidget* w, const QString& name) {
        const QString path = WidgetEvents::savePicture(w, name);
        ASSERT_FALSE(path.isEmpty());
        std::printf("picture: %s\n", qPrintable(path));
    }

    FakeClock clock;
    std::shared_ptr<FakeFeed> feed = std::make_shared<FakeFeed>();
    ControlWrites control;
    std::vector<std::unique_ptr<HostPreviewWindowController>> windows;
};

}  // namespace

TEST_F(PreviewPictures, LandscapeWindowInEachState) {
    makeReceiver(true);
    HostPreviewWindowController* w = open();
    save(w, QStringLiteral("preview_landscape_loading"));

    const QImage screen = receiverScreen(1280, 720);
    w->h264Decoder(pictureOf(screen));
    w->detectFirstFrameResult(0);
    w->btnTVAudioClickAction();
    save(w, QStringLiteral("preview_landscape_live_sound_on"));

    w->drawOperator();
    QWidget* canvas = w->annotationView;
    WidgetEvents::press(canvas, QPoint(300, 330));
    for (int i = 1; i <= 24; ++i) WidgetEvents::drag(canvas, QPoint(300 + i * 12, 330 - int(60 * std::sin(i / 4.0))));
    WidgetEvents::release(canvas, QPoint(590, 330));
    save(w, QStringLiteral("preview_landscape_annotation"));
}

TEST_F(PreviewPictures, WindowsReceiverAndSnapshotAndPortraitWindows) {
    makeReceiver(true)->serverType = 1;
    HostPreviewWindowController* windowsReceiver = open();
    windowsReceiver->h264Decoder(pictureOf(receiverScreen(1280, 720)));
    windowsReceiver->detectFirstFrameResult(0);
    save(windowsReceiver, QStringLiteral("preview_landscape_windows_receiver"));

    makeReceiver(true, 90);
    HostPreviewWindowController* portrait = open<VerticalHostPreviewWindowController>();
    save(portrait, QStringLiteral("preview_portrait_loading"));
    portrait->h264Decoder(pictureOf(receiverScreen(720, 1280)));
    portrait->detectFirstFrameResult(0);
    save(portrait, QStringLiteral("preview_portrait_live"));
}

// Runs in a child on the test X server (see the next test).
TEST(PreviewX11, ChildShowsTheDecodedClip) {
    if (!qEnvironmentVariableIsSet("QUORVI_PREVIEW_X11_CHILD")) GTEST_SKIP() << "runs inside the next test";
    FakeClock unused;  // the window's timers never fire here
    LanguageManager::sharedManager().setLanguage("en");
    auto device = makeReceiver(true);
    constexpr int kW = 1280;
    constexpr int kH = 720;
    const h264clip::Clip clip = h264clip::make(kW, kH, 20, [&](int i) {
        auto image = std::make_shared<QImage>(receiverScreen(kW, kH));
        QPainter p(image.get());
        p.setBrush(QColor(235, 87, 87));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPoint(200 + i * 40, 560), 60, 60);  // a ball moving right
        p.end();
        return PixelBuffer{image->constBits(), kW, kH, int(image->bytesPerLine()), image};
    });
    ASSERT_EQ(clip.pictures, 20);

    HostPreviewWindowController window(PreviewFeed::shared());
    window.deleteAfterClose = false;
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    std::printf("picture view: %s\n", window.videoLayer->usesOpenGL() ? "OpenGL" : "raster");
    std::shared_ptr<H264Decoder> decoder = H264Decoder::sharedDecoder();
    for (const auto& p : clip.payloads) {
        decoder->decodeFrameData(reinterpret_cast<const uint8_t*>(p.data.constData()), int(p.data.size()),
                                 p.type == int(MediaPacketHeader::kParameterSets) ? 0 : 1, device->mHostIp);
    }
    ASSERT_TRUE(waitUntil([&] { return window.videoLayer->hasPicture() && !window.loadingTipTextField->isVisible(); }));
    QApplication::processEvents();
    // What the X server shows, not what the widget would draw.
    const QPixmap shot = window.screen()->grabWindow(window.winId());
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/pictures");
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/preview_x11_decoded_clip.png");
    ASSERT_TRUE(shot.save(path, "PNG"));
    std::printf("picture: %s\n", qPrintable(path));
    // The last picture's ball (red) is on screen, inside the content view.
    const QImage image = shot.toImage();
    const QRect content(window.contentView->mapTo(&window, QPoint(0, 0)), window.contentView->size());
    const double sx = double(content.width()) / kW;
    const double sy = double(content.height()) / kH;
    const QColor ball = image.pixelColor(content.x() + int((200 + 19 * 40) * sx), content.y() + int(560 * sy));
    EXPECT_GT(ball.red(), 180) << ball.name().toStdString();
    EXPECT_LT(ball.green(), 140) << ball.name().toStdString();
    window.setParent(nullptr);
    decoder->setDelegate(nullptr);
    // The GL driver is unloaded before the leak check runs, and an allocation of an unloaded
    // library cannot be told from one of ours: every library loaded now stays to the end.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            if (info->dlpi_name && *info->dlpi_name) dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

namespace {

// Runs one test of this program in a child on the test X server (QUORVI_TEST_DISPLAY).
struct X11Child {
    bool ran = false;
    bool ended = false;
    int exitCode = -1;
    QByteArray output;
};

X11Child runOnTestXServer(const char* filter) {
    X11Child run;
    const QByteArray display = qgetenv("QUORVI_TEST_DISPLAY");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUORVI_PREVIEW_X11_CHILD", "1");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", QString::fromUtf8(display));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("/proc/self/exe", {QStringLiteral("--gtest_filter=") + QLatin1String(filter)});
    run.ran = child.waitForStarted();
    run.ended = child.waitForFinished(90000);
    if (!run.ended) child.kill();
    child.waitForFinished();
    run.exitCode = child.exitCode();
    run.output = child.readAll();
    return run;
}

// The OpenGL drivers mapped into this process now (the dispatch libraries Qt links are not).
QString openGLDriversLoaded() {
    QStringList found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            const QString name = QString::fromLocal8Bit(info->dlpi_name ? info->dlpi_name : "");
            for (const char* gl : {"libGLX_", "libEGL_", "_dri.so", "libgallium", "libglapi", "libLLVM"})
                if (name.contains(QLatin1String(gl))) static_cast<QStringList*>(out)->append(name);
            return 0;
        },
        &found);
    return found.join(' ');
}

// Runs one child test on the test X server and expects it to pass; its picture lines are shown.
void passesOnTestXServer(const char* childTest) {
    const X11Child child = runOnTestXServer(childTest);
    ASSERT_TRUE(child.ran);
    ASSERT_TRUE(child.ended) << "the child hung:\n" << child.output.toStdString();
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 1 test")) << child.output.toStdString();
    for (const QByteArray& line : child.output.split('\n'))
        if (line.startsWith("picture")) std::printf("%s\n", line.constData());
}

}  // namespace

TEST(PreviewX11, TheWindowShowsADecodedClipOnTheTestXServer) {
    if (qgetenv("QUORVI_TEST_DISPLAY").isEmpty()) GTEST_SKIP() << "no test X server (scripts/test.sh starts one)";
    passesOnTestXServer("PreviewX11.ChildShowsTheDecodedClip");
}

// Runs in a child on the test X server (see the next test).
TEST(PreviewX11, ChildShowsASnapshotAndClosesWithoutOpenGL) {
    if (!qEnvironmentVariableIsSet("QUORVI_PREVIEW_X11_CHILD")) GTEST_SKIP() << "runs inside the next test";
    FakeClock clock;
    clock.install();
    LanguageManager::sharedManager().setLanguage("en");
    makeReceiver(false);
    ASSERT_EQ(openGLDriversLoaded().toStdString(), "") << "OpenGL was loaded before any preview";

    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(receiverScreen(1280, 720).save(&buffer, "JPG", 90));
    }
    auto feed = std::make_shared<FakeFeed>();
    auto window = std::make_unique<HostPreviewWindowController>(feed);
    window->deleteAfterClose = false;
    window->show();
    ASSERT_TRUE(waitUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
    window->startPreview(QStringLiteral("127.8.130.2"), 1);
    ASSERT_EQ(feed->snapshotDelegate, window.get());
    feed->snapshotDelegate->onImageCaptured(jpeg);
    ASSERT_TRUE(window->videoLayer && window->videoLayer->hasPicture());
    // The picture reaches the X server: its title bar's blue, inside the content view.
    QImage shot;
    const QRect content(window->contentView->mapTo(window.get(), QPoint(0, 0)), window->contentView->size());
    const QPoint titleBar = content.topLeft() + QPoint(content.width() / 2, content.height() / 16);
    EXPECT_TRUE(waitUntil([&] {
        QApplication::processEvents();
        shot = window->screen()->grabWindow(window->winId()).toImage();
        const QColor c = shot.pixelColor(titleBar);
        return std::abs(c.red() - 40) < 24 && std::abs(c.green() - 127) < 24 && std::abs(c.blue() - 208) < 24;
    })) << "the snapshot was not painted: " << shot.pixelColor(titleBar).name().toStdString();
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/pictures");
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/preview_x11_snapshot.png");
    EXPECT_TRUE(shot.save(path, "PNG"));
    std::printf("picture: %s\n", qPrintable(path));

    window->close();
    clock.advance(HostPreviewWindowController::kDestroyDecoderDelayMs + 1);
    window.reset();
    QApplication::processEvents();
    // A display whose only OpenGL is a renderer on the CPU: loading it would cost its memory and
    // threads for the rest of the run.
    EXPECT_EQ(openGLDriversLoaded().toStdString(), "") << "the preview loaded OpenGL on a display without a GPU";
    DataManage::sharedDataManage().curConnectDevice.reset();
}

TEST(PreviewX11, ASnapshotPreviewOnADisplayWithoutAGpuLoadsNoOpenGL) {
    if (qgetenv("QUORVI_TEST_DISPLAY").isEmpty()) GTEST_SKIP() << "no test X server (scripts/test.sh starts one)";
    passesOnTestXServer("PreviewX11.ChildShowsASnapshotAndClosesWithoutOpenGL");
}
