/*
 * Checks how MultiDelegateOC orders its listeners and passes a call on to them. Recording
 * listeners append each call to a log shared by the test, so one comparison shows who was called,
 * with what and in which order. The last two tests change the list while a delivery is running,
 * first from inside a listener and then from another thread.
 */
#include "core/MultiDelegateOC.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

struct Listener {
    virtual ~Listener() = default;
    virtual void sckSendData(const QString& data, long tag) = 0;
    virtual long answer() { return 0; }
};

// The log is borrowed, so the test's QStringList has to outlive each delivery. An entry reads
// name:data:tag, as in a:frame:257.
struct Recording : Listener {
    explicit Recording(QString n, QStringList* log, long result = 0) : name(std::move(n)), log(log), result(result) {}
    void sckSendData(const QString& data, long tag) override { *log << QString("%1:%2:%3").arg(name, data).arg(tag); }
    long answer() override { return result; }
    QString name;
    QStringList* log;
    long result;
};

// The cast is unchecked, so use this only on lists whose listeners are all Recording.
QStringList order(const MultiDelegateOC<Listener>& m) {
    QStringList names;
    for (const auto& d : m.delegates()) names << static_cast<Recording*>(d.get())->name;
    return names;
}

}  // namespace

TEST(MultiDelegateOC, DeliversInOrderAndKeepsOneEntryPerListener) {
    QStringList log;
    MultiDelegateOC<Listener> m;
    auto a = std::make_shared<Recording>("a", &log);
    auto b = std::make_shared<Recording>("b", &log);
    auto c = std::make_shared<Recording>("c", &log);
    m.addDelegate(a);
    m.addDelegate(b);
    m.addDelegate(a);  // already listed: stays first
    m.addDelegateBefore(c, a);
    EXPECT_EQ(order(m), (QStringList{"c", "a", "b"}));
    m.addDelegateAfter(c, b);  // moves after the last one
    EXPECT_EQ(order(m), (QStringList{"a", "b", "c"}));
    m.addDelegateAfter(a, nullptr);  // no reference: a keeps its place
    EXPECT_EQ(order(m), (QStringList{"a", "b", "c"}));

    m.invoke(&Listener::sckSendData, QString("frame"), 257L);
    EXPECT_EQ(log, (QStringList{"a:frame:257", "b:frame:257", "c:frame:257"}));

    m.removeDelegate(b);
    EXPECT_EQ(order(m), (QStringList{"a", "c"}));
}

TEST(MultiDelegateOC, FreedListenerIsSkippedAndCompactedAway) {
    QStringList log;
    MultiDelegateOC<Listener> m;
    auto a = std::make_shared<Recording>("a", &log);
    auto b = std::make_shared<Recording>("b", &log);
    m.addDelegate(a);
    m.addDelegate(b);
    // This was the only strong reference the test held. The list does not keep a listener alive,
    // so the next delivery reaches b alone.
    a.reset();
    m.invoke(&Listener::sckSendData, QString("x"), 1L);
    EXPECT_EQ(log, QStringList{"b:x:1"});
    m.compact();
    EXPECT_EQ(m.count(), 1u);
}

TEST(MultiDelegateOC, EmptyListSwallowsAndResultIsTheLastNonZero) {
    MultiDelegateOC<Listener> empty;
    EXPECT_EQ(empty.invoke(&Listener::answer), 0);

    struct Case {
        long first, second, expected;
    };
    // With 7 then 0 the later zero does not replace the 7; with 3 then 5 the later non-zero answer
    // wins.
    for (const Case& c : {Case{7, 0, 7}, Case{0, 7, 7}, Case{0, 0, 0}, Case{3, 5, 5}}) {
        QStringList log;
        MultiDelegateOC<Listener> m;
        auto x = std::make_shared<Recording>("x", &log, c.first);
        auto y = std::make_shared<Recording>("y", &log, c.second);
        m.addDelegate(x);
        m.addDelegate(y);
        EXPECT_EQ(m.invoke(&Listener::answer), c.expected) << c.first << "," << c.second;
    }
}

TEST(MultiDelegateOC, ListenerChangingTheListDuringDeliveryDoesNotAlterIt) {
    QStringList log;
    MultiDelegateOC<Listener> m;
    auto b = std::make_shared<Recording>("b", &log);
    struct Remover : Listener {
        MultiDelegateOC<Listener>* m;
        std::shared_ptr<Listener> victim;
        // Runs inside invoke, so removeDelegate must be callable in the middle of a delivery on
        // the same thread.
        void sckSendData(const QString&, long) override { m->removeDelegate(victim); }
    };
    auto r = std::make_shared<Remover>();
    r->m = &m;
    r->victim = b;
    // The remover has to stand before b, otherwise b would already have been served when it is
    // removed.
    m.addDelegate(r);
    m.addDelegate(b);
    m.invoke(&Listener::sckSendData, QString("once"), 0L);
    EXPECT_EQ(log, QStringList{"b:once:0"});  // removed during the delivery: still gets that one
    m.invoke(&Listener::sckSendData, QString("twice"), 0L);
    EXPECT_EQ(log, QStringList{"b:once:0"});
}

TEST(MultiDelegateOC, ConcurrentDeliveriesAndChangesAreSafe) {
    MultiDelegateOC<Listener> m;
    struct Counter : Listener {
        std::atomic<long> n{0};
        void sckSendData(const QString&, long) override { ++n; }
    };
    auto steady = std::make_shared<Counter>();
    m.addDelegate(steady);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (int i = 0; i < 20000; ++i) m.invoke(&Listener::sckSendData, QString(), long(i));
        stop = true;
    });
    while (!stop) {
        // The list does not own this listener, so its release at the end of each pass may also
        // coincide with a delivery.
        auto transient = std::make_shared<Counter>();
        m.addDelegateBefore(transient, steady);
        m.removeDelegate(transient);
    }
    sender.join();
    // Steady stays listed throughout, so it misses no call and gets none twice. The transient
    // counts depend on timing and are not checked.
    EXPECT_EQ(steady->n.load(), 20000);
}
