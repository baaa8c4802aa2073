// A Wayland client that fills its window with four coloured quarters, for tests and benchmarks
// of screen capture on a headless compositor. On a tiling compositor the one window covers the
// output (on X11, as the benchmark runs it, it covers the screen itself). With a period the quarters turn one place every period, so each frame differs;
// "shown <n>" is printed on stdout after each drawing, n counting from 0.
//
//   quorvi_wayland_painter [period ms]
#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace {

// The colours of the top-left, top-right, bottom-left and bottom-right quarters (turn 0).
const QColor kQuarters[4] = {QColor(230, 30, 30), QColor(30, 200, 40), QColor(40, 50, 220), QColor(240, 240, 240)};

class Painter final : public QRasterWindow {
public:
    int turn = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int w = width(), h = height();
        for (int q = 0; q < 4; ++q) {
            p.fillRect(QRect((q % 2) * (w / 2), (q / 2) * (h / 2), q % 2 ? w - w / 2 : w / 2, q / 2 ? h - h / 2 : h / 2),
                       kQuarters[(q + turn) % 4]);
        }
        std::printf("shown %d\n", shown++);
        std::fflush(stdout);
    }

private:
    int shown = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    Painter window;
    window.setTitle(QStringLiteral("quorvi painter"));
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        // An X server without a window manager (the benchmark's Xvfb) has no one to make the
        // window full screen: it is placed over the whole screen itself.
        window.setFlag(Qt::FramelessWindowHint);
        window.setGeometry(window.screen()->geometry());
        window.show();
    } else {
        window.showFullScreen();
    }
    QTimer timer;
    const int period = argc > 1 ? std::atoi(argv[1]) : 0;
    if (period > 0) {
        QObject::connect(&timer, &QTimer::timeout, &window, [&window] {
            window.turn = (window.turn + 1) % 4;
            window.update();
        });
        timer.start(period);
    }
    return app.exec();
}
