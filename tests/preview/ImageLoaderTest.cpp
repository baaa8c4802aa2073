/*
 * Checks how ImageLoader builds its snapshot request, joins numbered datagram fragments into JPEG
 * images and hands them to a delegate, and how cast_thread starts and stops its worker. The
 * fragment tests push datagrams straight into unpack() and read what the delegate recorded; the
 * network tests let a started loader poll a fake receiver over loopback. Many expected lists rest
 * on one rule: the first image after a start is used up without being delivered, so a leading
 * image is fed before the one under test.
 */
#include "peers/FakeSnapshotReceiver.h"

#include "preview/ImageLoader.h"
#include "support/TestSupport.h"

#include <QtEndian>
#include <gtest/gtest.h>

#include <atomic>

namespace {

using Fake = FakeSnapshotReceiver;

struct ImageWindow : NSPreviewImageDelegate {
    QList<QByteArray> images;
    void onImageCaptured(const QByteArray& jpeg) override { images.append(jpeg); }
};

// A loader that runs (so it may deliver) against a port nobody answers on, fed by hand.
struct Fed {
    // The port comes from silent, so silent has to stay declared above loader: members are
    // initialised in declaration order. Destruction runs the other way, so loader goes before the
    // window it points to.
    Fed() : loader(ImageLoader::initwith(QStringLiteral("127.0.0.2"), silent.port())) {
        loader->setPreviewDelegate(&window);
        loader->start();
    }
    ~Fed() {
        // The delegate is cleared first, so the loader no longer points at window while it stops.
        loader->setPreviewDelegate(nullptr);
        loader->stop();
    }
    void feed(const QList<QByteArray>& datagrams) {
        for (const QByteArray& d : datagrams) loader->unpack(d);
    }
    Fake silent;
    ImageWindow window;
    std::unique_ptr<ImageLoader> loader;
};

// Picks fragments by position: {0, 2, 1} yields the first, third and second. Positions are not
// checked, so each must lie inside f.
QList<QByteArray> reorder(const QList<QByteArray>& f, std::initializer_list<int> order) {
    QList<QByteArray> out;
    for (int i : order) out.append(f[i]);
    return out;
}

TEST(ImageLoader, SnapshotRequestIsFiftyBytes) {
    const QByteArray r = ImageLoader::snapshotRequest();
    ASSERT_EQ(r.size(), 50);
    EXPECT_EQ(qFromBigEndian<quint32>(r.constData()), 26u);
    EXPECT_EQ(qFromBigEndian<quint32>(r.constData() + 12), 12u);
    EXPECT_EQ(r.mid(20, 12), "getScreenCap");
    EXPECT_EQ(r.mid(32), QByteArray(18, '\0'));
    EXPECT_EQ(r.mid(4, 8) + r.mid(16, 4), QByteArray(12, '\0'));
}

// The result is 0 for a valid image, otherwise the number of the failed check: 1 too short, 2
// wrong start, 3 wrong end. The three-byte input also lacks FF D9 yet gives 1, so length is judged
// before the end marker.
TEST(ImageLoader, JpegChecks) {
    EXPECT_EQ(ImageLoader::isJPEGValid(QByteArray("\xFF\xD8\xFF", 3)), 1);
    EXPECT_EQ(ImageLoader::isJPEGValid(QByteArray("\xFF\xD9\xFF\xD9", 4)), 2);
    EXPECT_EQ(ImageLoader::isJPEGValid(QByteArray("\xFF\xD8\xFF\xD0", 4)), 3);
    EXPECT_EQ(ImageLoader::isJPEGValid(QByteArray("\xFF\xD8\xFF\xD9", 4)), 0);
}

TEST(ImageLoader, FragmentTables) {
    const QByteArray one = Fake::jpeg(300, 'a'), two = Fake::jpeg(300, 'b'), three = Fake::jpeg(300, 'c');
    const QByteArray small1 = Fake::jpeg(200, 'p'), small2 = Fake::jpeg(200, 'q');
    QByteArray noEnd = Fake::jpeg(300, 'n');
    // Overwrites the last byte of the FF D9 marker and keeps the length at 300, so the total still
    // agrees and only the marker check can reject the image.
    noEnd[299] = 'x';
    struct Case {
        const char* name;
        QList<QByteArray> datagrams;
        QList<QByteArray> want;
    };
    // In Fake::fragment the numbers after the payload are the image's total bytes, the fragment's
    // index and the last index, so three fragments run 0 to 2 with last index 2. The "zz" datagram
    // poses as fragment 2 of 2 and would end the image early if its type were ignored. In the last
    // case the pieces hold 100 + 100 + 100 = 300 bytes against an announced 301.
    const QList<Case> cases = {
        {"the first image after start is never delivered, the second is",
         Fake::fragments(one, 3) + Fake::fragments(two, 3),
         {two}},
        {"an image out of order is dropped, the next one in order is delivered",
         Fake::fragments(one, 3) + reorder(Fake::fragments(two, 3), {0, 2, 1}) + Fake::fragments(three, 3),
         {three}},
        {"a two-fragment image is delivered when the next image begins",
         Fake::fragments(one, 3) + Fake::fragments(small1, 2) + Fake::fragments(small2, 2).mid(0, 1),
         {small1}},
        {"an image without FF D9 is not delivered",
         Fake::fragments(one, 3) + Fake::fragments(noEnd, 3) + Fake::fragments(three, 3),
         {three}},
        {"a datagram of another type changes nothing",
         Fake::fragments(one, 3) + Fake::fragments(two, 3).mid(0, 2) +
             QList<QByteArray>{Fake::fragment("zz", 300, 2, 2, 0, 7)} + Fake::fragments(two, 3).mid(2),
         {two}},
        {"a single-fragment image is complete at once",
         Fake::fragments(one, 1) + Fake::fragments(two, 1), {two}},
        {"a total that disagrees with the collection is not delivered",
         Fake::fragments(one, 3) +
             QList<QByteArray>{Fake::fragment(two.left(100), 301, 0, 2), Fake::fragment(two.mid(100, 100), 301, 1, 2),
                               Fake::fragment(two.mid(200), 301, 2, 2)} +
             Fake::fragments(three, 3),
         {three}},
    };
    for (const Case& c : cases) {
        // A new loader for each case, because the skipped first image counts from the start.
        Fed fed;
        fed.feed(c.datagrams);
        // Nothing waits between feeding and comparing, so delivery has to happen inside unpack().
        // Comparing whole lists also catches extra images.
        EXPECT_EQ(fed.window.images, c.want) << c.name;
    }
}

TEST(ImageLoader, HeadersAndLengthsAreCheckedAgainstTheDatagram) {
    Fed fed;
    const QByteArray one = Fake::jpeg(300, 'a'), two = Fake::jpeg(300, 'b');
    fed.feed(Fake::fragments(one, 3));
    const qsizetype collected = fed.loader->collectedBytes();
    // Shorter than a header; a header announcing more payload than the datagram holds.
    fed.feed({QByteArray(43, '\x01'), Fake::fragment("abc", 300, 0, 2).left(44 + 2)});
    EXPECT_EQ(fed.loader->collectedBytes(), collected);
    fed.feed(Fake::fragments(two, 3));
    EXPECT_EQ(fed.window.images, QList<QByteArray>{two});
}

TEST(ImageLoader, TheCollectionIsBounded) {
    Fed fed;
    const QByteArray piece(60000, 'z');
    const int pieces = int(ImageLoader::kMaxJpegBytes / piece.size()) + 5;
    // The pieces together exceed the limit by more than four pieces. The announced last index is
    // pieces + 1 but the loop ends at pieces - 1, so the image never completes.
    for (int i = 0; i < pieces; ++i) fed.loader->unpack(Fake::fragment(piece, 1, quint32(i), quint32(pieces + 1)));
    EXPECT_LE(fed.loader->collectedBytes(), ImageLoader::kMaxJpegBytes);
    EXPECT_FALSE(fed.loader->mCanDecode());
    // The next image boundary starts afresh.
    const QByteArray a = Fake::jpeg(300, 'a'), b = Fake::jpeg(300, 'b');
    fed.feed(Fake::fragments(a, 3) + Fake::fragments(b, 3));
    // Here a is delivered as well, since the oversized image already took the place of the skipped
    // first one.
    EXPECT_EQ(fed.window.images, (QList<QByteArray>{a, b}));
}

TEST(ImageLoader, PollsTheReceiverAndDeliversItsImages) {
    Fake receiver;
    ASSERT_TRUE(receiver.isBound());
    const QByteArray a = Fake::jpeg(3000, 'a');
    // First reply: a short datagram (ignored) and an image; later replies: the image again.
    receiver.replies = {QList<QByteArray>{QByteArray(10, '\x01')} + Fake::fragments(a, 3), Fake::fragments(a, 3)};
    ImageWindow window;
    auto loader = ImageLoader::initwith(QStringLiteral("127.0.0.2"), receiver.port());
    loader->setPreviewDelegate(&window);
    loader->start();
    EXPECT_TRUE(loader->isRunning());
    ASSERT_TRUE(waitUntil([&] { return window.images.size() >= 1; }));
    EXPECT_EQ(window.images.first(), a);
    // The first reply's image is skipped, so a delivery needs a second reply and therefore a
    // second request.
    EXPECT_GE(receiver.requests.size(), 2);
    EXPECT_EQ(receiver.requests.first(), ImageLoader::snapshotRequest());
    loader->setPreviewDelegate(nullptr);
    loader->stop();
    EXPECT_FALSE(loader->isRunning());
}

TEST(ImageLoader, DatagramsFromAnotherAddressAreDropped) {
    Fake receiver(QStringLiteral("127.0.0.2"));
    Fake stranger(QStringLiteral("127.0.0.3"));
    receiver.replies = {{}};
    ImageWindow window;
    auto loader = ImageLoader::initwith(QStringLiteral("127.0.0.2"), receiver.port());
    loader->setPreviewDelegate(&window);
    loader->start();
    // The loader's port is known to the fake only from a request, so nothing can be sent to it
    // before one arrives.
    ASSERT_TRUE(waitUntil([&] { return !receiver.requests.isEmpty(); }));
    const QHostAddress loopback(QStringLiteral("127.0.0.1"));
    const QByteArray s1 = Fake::jpeg(500, 's'), s2 = Fake::jpeg(500, 't');
    const QByteArray a = Fake::jpeg(500, 'a'), b = Fake::jpeg(500, 'b');
    // The stranger's two images come first; had they counted, a would be delivered too.
    stranger.send(Fake::fragments(s1, 3) + Fake::fragments(s2, 3), loopback, receiver.lastRequestPort);
    receiver.send(Fake::fragments(a, 3) + Fake::fragments(b, 3), loopback, receiver.lastRequestPort);
    ASSERT_TRUE(waitUntil([&] { return !window.images.isEmpty(); }));
    // The receiver's a is its skipped first image. A delivered s2 or a would stand ahead of b in
    // the list.
    EXPECT_EQ(window.images, QList<QByteArray>{b});
    loader->setPreviewDelegate(nullptr);
    loader->stop();
}

class CountingThread : public cast_thread {
public:
    std::atomic<bool> finished{false};
    std::atomic<int> loops{0};

protected:
    void run() override {
        while (!quitRequested()) {
            ++loops;
            sleepUnlessQuit(5);
        }
        // Set as the last act of run(), so seeing it true after stop() proves that stop() waited
        // for the worker to leave its loop. It is atomic because the worker writes it and the test
        // thread reads it.
        finished = true;
    }
};

TEST(cast_thread, StartWaitsForTheWorkerAndStopForItsEnd) {
    CountingThread t;
    EXPECT_FALSE(t.isRunning());
    t.start();
    EXPECT_TRUE(t.isRunning());
    t.stop();
    EXPECT_TRUE(t.finished);
    EXPECT_FALSE(t.isRunning());
    const int loops = t.loops;
    EXPECT_EQ(t.loops, loops);
    // Stopping a stopped thread returns at once.
    t.stop();
}

}  // namespace
