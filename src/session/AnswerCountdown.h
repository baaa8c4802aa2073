#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <functional>
#include <memory>

class FlatButton;
class Timer;
class QWidget;

// A dialog that answers by itself after a while: its button that stands for that answer shows
// the seconds left, and once the dialog has closed itself a click aimed at where it stood (the
// user was about to answer) is kept from the window beneath for a moment.
class AnswerCountdown : public QObject {
public:
    // How long after the dialog closed itself its area takes no clicks.
    static constexpr qint64 kLateClickShieldMs = 1500;

    explicit AnswerCountdown(QWidget* dialog);
    ~AnswerCountdown() override;

    // Shows the seconds left of totalMs on button, after its plain title (read again at each
    // second, so a change of language is followed).
    void start(FlatButton* button, std::function<QString()> plainTitle, qint64 totalMs);
    // Ends the count and gives the button its plain title back.
    void stop();
    bool isRunning() const;
    // Titles the button again (after something else retitled it).
    void refresh();
    // The dialog closed itself: its area takes no clicks for kLateClickShieldMs.
    void shieldClosedArea();

    // The button title with the seconds left, from the string tables.
    static QString titleWithSeconds(const QString& plainTitle, qint64 seconds);

private:
    QWidget* dialog_;
    QPointer<QObject> shield_;
    // Room on each side of a counting title.
    static constexpr int kTitleMargin = 14;

    QPointer<FlatButton> button_;
    // The button's width before a counting title widened it (-1: not widened).
    int plainWidth_ = -1;
    std::function<QString()> plainTitle_;
    std::unique_ptr<Timer> tick_;
    qint64 secondsLeft_ = 0;
};
