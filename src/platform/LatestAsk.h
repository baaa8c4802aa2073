#pragma once

#include <QtGlobal>
#include <atomic>
#include <memory>

// An answer that comes after its asker moved on does nothing: each ask() gets a ticket that stays
// current until the next ask(), a drop(), or the end of this object. Asking and dropping on one
// thread; a ticket may be read on any (where the work it stands for runs).
class LatestAsk {
public:
    class Ticket {
    public:
        Ticket() = default;
        bool current() const {
            const auto asks = asks_.lock();
            return asks && asks->load() == number_;
        }

    private:
        friend class LatestAsk;
        Ticket(const std::shared_ptr<std::atomic<quint64>>& asks, quint64 number) : asks_(asks), number_(number) {}
        std::weak_ptr<std::atomic<quint64>> asks_;
        quint64 number_ = 0;
    };

    Ticket ask() { return Ticket(asks_, ++*asks_); }
    // The latest ticket, current until the next ask() or drop().
    Ticket latest() const { return Ticket(asks_, asks_->load()); }
    void drop() { ++*asks_; }

private:
    std::shared_ptr<std::atomic<quint64>> asks_ = std::make_shared<std::atomic<quint64>>(0);
};
