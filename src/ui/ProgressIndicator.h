#pragma once

#include <QWidget>
#include <memory>

class Timer;

// A circular "in progress" spinner. It turns on the injected clock while animating.
class ProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ProgressIndicator(QWidget* parent = nullptr);
    ~ProgressIndicator() override;

    void startAnimation(QObject* sender = nullptr);
    void stopAnimation(QObject* sender = nullptr);
    bool isAnimating() const;
    // The step of the turn shown now (0 to 11).
    int phase() const { return phase_; }

    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<Timer> timer_;
    int phase_ = 0;
};
