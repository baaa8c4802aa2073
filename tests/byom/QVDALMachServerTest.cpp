/*
 * Runs a real picture server against client objects over local sequenced-packet sockets and checks
 * what reaches each client. A client connects, registers and starts reading; the server then hands
 * it every valid picture given to sendPixelBuffer while the camera is on, as a message with a
 * descriptor to sealed memory. Registration is handled asynchronously, so the tests poll the
 * client count or the captured log before they send, or a picture could go out before the client
 * is known. Other tests swap in a fake clock, a substitute credential check or a socket path in a
 * temporary folder.
 */
#include "byom/CameraPicture.h"
#include "byom/QVDALMachServer.h"
#include "peers/FakeVirtualCamClient.h"
#include "platform/Paths.h"
#include "platform/fake/FakeWorkerClock.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace VirtualCamMachProtocol;

namespace {

// An I420 picture with padded rows (the padding must not reach the clients) whose every sample
// tells its plane, row and column, so a picture seen by a client can be checked byte for byte.
struct TestPicture {
    // Extra bytes per row in the source, so a 64 sample wide luma row has a stride of 71 while the
    // client must see 64.
    static constexpr int kPadding = 7;

    // The picture holds raw pointers into planes, so the TestPicture has to outlive the send.
    // Passing TestPicture(...).picture straight into sendPixelBuffer is fine, because the
    // temporary lives until the end of that full expression.
    TestPicture(int width, int height, int seed) {
        picture.format = CameraPicture::Format::I420;
        picture.width = width;
        picture.height = height;
        const int w[3] = {width, picture.chromaWidth(), picture.chromaWidth()};
        const int h[3] = {height, picture.chromaHeight(), picture.chromaHeight()};
        for (int p = 0; p < 3; ++p) {
            // The filler survives only in the padding, where the loop below writes nothing. Rows
            // copied together with their padding would therefore differ from packed in length and
            // content.
            planes[p] = QByteArray((w[p] + kPadding) * h[p], char(0xEE));
            for (int y = 0; y < h[p]; ++y) {
                for (int x = 0; x < w[p]; ++x) {
                    // Seed 1, plane 1, row 2, column 3 gives 1 + 61 + 14 + 9 = 85. The mask wraps
                    // larger sums into one byte.
                    const char v = char((seed + p * 61 + y * 7 + x * 3) & 0xFF);
                    planes[p][y * (w[p] + kPadding) + x] = v;
                    packed += v;
                }
            }
            // Taken after the last write to the plane, since the non-const operator[] above may
            // detach the array and move its bytes.
            picture.planes[p] = reinterpret_cast<const uint8_t*>(planes[p].constData());
            picture.strides[p] = w[p] + kPadding;
        }
    }

    CameraPicture picture;
    QByteArray planes[3];
    QByteArray packed;  // what a client must read: the planes one after another, no padding
};

// Ids of pictures and stop messages alike, in the order the client holds them, so a test can
// compare the whole sequence at once.
std::vector<uint32_t> msgids(const FakeVirtualCamClient& client) {
    std::vector<uint32_t> ids;
    for (const auto& m : client.messages()) ids.push_back(m.msgid);
    return ids;
}

// Covers pictures only; a stop message leaves no entry here. Tests give each picture its own
// timestamp, so this list shows which ones arrived, in what order and whether one came twice.
std::vector<uint64_t> timestamps(const FakeVirtualCamClient& client) {
    std::vector<uint64_t> out;
    for (const auto& m : client.pictures()) out.push_back(m.picture.timestamp);
    return out;
}

// Each test gets a fresh server on the default socket path, which does not listen until the test
// calls run().
class QVDALMachServerTest : public ::testing::Test {
protected:
    // A client that connected, registered and reads; the server has taken it in.
    std::unique_ptr<FakeVirtualCamClient> registeredClient(QVDALMachServer& s) {
        auto client = std::make_unique<FakeVirtualCamClient>();
        // Counted before connecting, so the helper also works for a second or third client: it
        // waits for one more than there were. The checks are EXPECT because ASSERT cannot be used
        // in a function that returns a value.
        const int before = s.clientCount();
        EXPECT_TRUE(client->connectTo(s.socketPath()));
        EXPECT_TRUE(client->registerClient());
        client->startReading();
        EXPECT_TRUE(waitUntil([&] { return s.clientCount() == before + 1; }));
        return client;
    }

    // Declared before the server, so it is built first and destroyed last and also covers lines
    // logged while the server shuts down.
    LogCapture log{true};
    QVDALMachServer server;
};

TEST_F(QVDALMachServerTest, RegisteredClientReceivesPicturesWhosePixelsMatch) {
    server.run();
    ASSERT_TRUE(server.isRunning());
    auto client = registeredClient(server);
    EXPECT_TRUE(log.contains("cast-virtualCam-data-transmit(level): 400 mach server received connect message from port "));

    const TestPicture first(64, 36, 1);
    const TestPicture odd(33, 17, 2);  // odd sizes: chroma planes round up
    server.sendPixelBuffer(first.picture, 1111, 20, 20);
    server.sendPixelBuffer(odd.picture, 2222, 20, 20);
    // Delivery is asynchronous to the reading side, so the pictures are looked at only once both
    // messages are in.
    ASSERT_TRUE(client->waitForMessages(2));

    const auto pictures = client->pictures();
    ASSERT_EQ(pictures.size(), 2u);
    const TestPicture* sent[2] = {&first, &odd};
    for (size_t i = 0; i < 2; ++i) {
        const PictureMessage& m = pictures[i].picture;
        const CameraPicture& p = sent[i]->picture;
        SCOPED_TRACE(i);
        EXPECT_EQ(m.header.magic, kMagic);
        EXPECT_EQ(m.header.version, kVersion);
        EXPECT_EQ(m.header.size, sizeof(PictureMessage));
        EXPECT_EQ(m.timestamp, i == 0 ? 1111u : 2222u);
        EXPECT_EQ(m.fpsNumerator, 20u);
        EXPECT_EQ(m.fpsDenominator, 20u);
        EXPECT_EQ(m.pixelFormat, kPixelFormatI420);
        EXPECT_EQ(m.width, uint32_t(p.width));
        EXPECT_EQ(m.height, uint32_t(p.height));
        EXPECT_EQ(m.planeCount, 3u);
        // For the 33 by 17 picture luma is 33 * 17 = 561 and each chroma plane 17 * 9 = 153. The
        // planes then start at 0, 561 and 714, and the data is 867 bytes long.
        const uint64_t luma = uint64_t(p.width) * uint64_t(p.height);
        const uint64_t chroma = uint64_t(p.chromaWidth()) * uint64_t(p.chromaHeight());
        // The strides sent are the plain plane widths, not the padded strides of the source
        // picture.
        EXPECT_EQ(m.planeStrides[0], uint32_t(p.width));
        EXPECT_EQ(m.planeStrides[1], uint32_t(p.chromaWidth()));
        EXPECT_EQ(m.planeStrides[2], uint32_t(p.chromaWidth()));
        EXPECT_EQ(m.planeOffsets[1], luma);
        EXPECT_EQ(m.planeOffsets[2], luma + chroma);
        EXPECT_EQ(m.dataSize, uint64_t(sent[i]->packed.size()));
        EXPECT_TRUE(pictures[i].carriedDescriptor);
        EXPECT_EQ(pictures[i].pixels, sent[i]->packed);
        // Nobody can resize the memory under a client that mapped it, nor change it for the others.
        const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
        // Masked, so further seals on the memory do not fail the test.
        EXPECT_EQ(pictures[i].seals & seals, seals);
    }
}

// Replaces the credential lookup with a lambda that returns a chosen answer, so foreign users can
// be played without a second account. Each case gets its own server and socket folder.
TEST_F(QVDALMachServerTest, OnlyClientsOfTheSameUserAreServed) {
    struct Case {
        const char* name;
        std::optional<QVDALMachServer::PeerCredentials> peer;
        bool served;
    };
    const uid_t me = ::getuid();
    // Root gets no exception: it is served only when the test itself runs as root. Credentials
    // that cannot be read count as a refusal.
    const Case cases[] = {
        {"same user", QVDALMachServer::PeerCredentials{::getpid(), me, ::getgid()}, true},
        {"another user", QVDALMachServer::PeerCredentials{::getpid(), me + 1, ::getgid()}, false},
        {"root", QVDALMachServer::PeerCredentials{::getpid(), 0, 0}, me == 0},
        {"credentials unreadable", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        // Declared before the server, whose lambda refers to it, so it outlives the server. It is
        // atomic because it is polled here while the server may be calling the lambda.
        std::atomic<int> asked{0};
        QVDALMachServer shimmed(dir.filePath("s/camera.sock"), nullptr, [&](int) {
            ++asked;
            return c.peer;
        });
        shimmed.run();
        FakeVirtualCamClient client;
        ASSERT_TRUE(client.connectTo(shimmed.socketPath()));
        // The result is left unchecked on purpose: a refused connection may already be closed by
        // the server, and then the send can fail.
        client.registerClient();
        client.startReading();
        // Without this wait the refused cases could pass simply because the server had not looked
        // at the connection yet.
        ASSERT_TRUE(waitUntil([&] { return asked.load() == 1; }));
        if (c.served) {
            ASSERT_TRUE(waitUntil([&] { return shimmed.clientCount() == 1; }));
            shimmed.sendPixelBuffer(TestPicture(16, 16, 3).picture, 1, 20, 20);
            EXPECT_TRUE(client.waitForMessages(1));
        } else {
            // The end of the connection comes first, so no message can still arrive after the
            // check for none.
            EXPECT_TRUE(client.waitForDisconnect());
            EXPECT_TRUE(client.messages().empty());
            EXPECT_EQ(shimmed.clientCount(), 0);
        }
    }
    // An ordinary user sees three refusals: another user, root and unreadable credentials. When
    // run as root the root case is served, which leaves two.
    EXPECT_EQ(log.count("cast-virtualCam-data-transmit(level): 100 refused a client of another user"), me == 0 ? 2 : 3);
}

TEST_F(QVDALMachServerTest, TheRealCredentialCheckSeesThisUser) {
    // Both ends are made by this process, so the kernel reports its own user and process id as the
    // peer.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    const auto cred = QVDALMachServer::socketPeerCredentials(pair[0]);
    ASSERT_TRUE(cred.has_value());
    EXPECT_EQ(cred->uid, ::getuid());
    EXPECT_EQ(cred->pid, ::getpid());
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(QVDALMachServerTest, OfThreeClientsTheDeadOneIsDroppedAndTheOthersStillReceive) {
    server.run();
    auto a = registeredClient(server);
    auto dead = registeredClient(server);
    auto c = registeredClient(server);
    dead->close();

    server.sendPixelBuffer(TestPicture(32, 18, 4).picture, 1, 20, 20);
    ASSERT_TRUE(a->waitForMessages(1));
    ASSERT_TRUE(c->waitForMessages(1));
    // Polled, because the test does not fix the moment at which the server notices the closed
    // connection.
    EXPECT_TRUE(waitUntil([&] { return server.clientCount() == 2; }));

    // A second round shows that removing the middle client left the entries before and after it
    // intact.
    server.sendPixelBuffer(TestPicture(32, 18, 5).picture, 2, 20, 20);
    ASSERT_TRUE(a->waitForMessages(2));
    ASSERT_TRUE(c->waitForMessages(2));
    EXPECT_EQ(timestamps(*a), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(timestamps(*c), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(server.clientCount(), 2);
}

TEST_F(QVDALMachServerTest, AClientThatStaysFullForOneSecondIsDropped) {
    // Time stands still until the test advances it, so the timeout is reached without really
    // waiting. It must outlive the server that holds its address.
    FakeWorkerClock clock;
    QTemporaryDir dir;
    QVDALMachServer timed(dir.filePath("s/camera.sock"), &clock);
    timed.run();
    auto reading = registeredClient(timed);
    FakeVirtualCamClient stuck;  // registers, then never reads
    ASSERT_TRUE(stuck.connectTo(timed.socketPath()));
    ASSERT_TRUE(stuck.registerClient());
    ASSERT_TRUE(waitUntil([&] { return timed.clientCount() == 2; }));

    const TestPicture picture(32, 18, 6);
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    // Sending runs on its own thread because sendPixelBuffer blocks while a client's queue is
    // full, and this thread has to advance the clock meanwhile.
    std::thread sender([&] {
        // The stuck client's queue fills after a few pictures; then a send waits for it.
        for (int i = 1; i <= 200 && timed.clientCount() == 2; ++i) {
            timed.sendPixelBuffer(picture.picture, uint64_t(i), 20, 20);
            // Set after the send returns, so while picture 12 is blocked this still reads 11.
            sent = i;
        }
        done = true;
    });
    // The reading client may be full for a moment too: the wait to time out is the one on the
    // stuck client, that is a wait while the reading client already has the picture being sent.
    ASSERT_TRUE(waitUntil([&] {
        // If sent is 11 and the reading client holds 12 pictures, picture 12 is the one being held
        // up by the stuck client. Reading sent again at the end makes sure the sender did not move
        // on between the checks.
        const int before = sent.load();
        const bool readingHasIt = reading->pictures().size() == size_t(before) + 1;
        const bool waiting = clock.timedWaiters() > 0;
        return done.load() || (readingHasIt && waiting && sent.load() == before);
    }));
    ASSERT_FALSE(done.load()) << "the stuck client never filled up";
    // The wait is one second long, not less and not more.
    EXPECT_EQ(clock.timedWaiters(QVDALMachServer::kSendTimeoutMs), 1);
    // Together with the line above this pins the length of the wait from both sides.
    EXPECT_EQ(clock.timedWaiters(QVDALMachServer::kSendTimeoutMs - 1), 0);
    // Ends the wait, so the blocked send gives up on the stuck client, returns, and the loop stops
    // on the changed client count.
    clock.advance(QVDALMachServer::kSendTimeoutMs);
    sender.join();

    EXPECT_EQ(timed.clientCount(), 1);
    EXPECT_TRUE(log.contains("cast-virtualCam-data-transmit(level): 400 failed to send message to "));
    // The reading client got every picture, the one that found the other client full included.
    ASSERT_TRUE(reading->waitForMessages(size_t(sent.load())));
    // The wait above is met by at least this many messages; the equality also rules out
    // duplicates.
    EXPECT_EQ(reading->pictures().size(), size_t(sent.load()));
    // The dropped client's connection is ended: it has to connect and register again.
    stuck.startReading();
    EXPECT_TRUE(stuck.waitForDisconnect());
    // What was queued before the drop can still be read, but the picture that timed out is
    // missing.
    EXPECT_LT(stuck.pictures().size(), size_t(sent.load()));
}

// Stop switches the pictures off but keeps the socket and the registrations, so run() resumes with
// the same clients.
TEST_F(QVDALMachServerTest, NoPictureAfterStopUntilTheCameraIsOnAgain) {
    server.run();
    auto a = registeredClient(server);
    auto b = registeredClient(server);

    server.sendPixelBuffer(TestPicture(16, 16, 7).picture, 1, 20, 20);
    server.stop();
    EXPECT_TRUE(log.contains("cast-virtualCam-data-transmit(level): 400 sending stop message to 2 clients"));
    server.sendPixelBuffer(TestPicture(16, 16, 8).picture, 2, 20, 20);  // camera off: not sent
    EXPECT_EQ(server.clientCount(), 2);  // the clients stay registered

    server.run();  // the camera is switched on again
    // The log line shows that the listener was still up after stop().
    EXPECT_TRUE(log.contains("cast-virtualCam-data-transmit(level): 400 mach server already running!"));
    server.sendPixelBuffer(TestPicture(16, 16, 9).picture, 3, 20, 20);

    for (FakeVirtualCamClient* c : {a.get(), b.get()}) {
        ASSERT_TRUE(c->waitForMessages(3));
        // Messages keep their order, so a picture sent while off would stand before the third.
        EXPECT_EQ(msgids(*c), (std::vector<uint32_t>{kMsgIdPicture, kMsgIdStop, kMsgIdPicture}));
        EXPECT_EQ(timestamps(*c), (std::vector<uint64_t>{1, 3}));
        // A stop is a bare message with no picture memory attached.
        EXPECT_FALSE(c->messages()[1].carriedDescriptor);
    }
}

TEST_F(QVDALMachServerTest, StopWithoutClientsCountsZeroAndSendsNothing) {
    server.run();
    FakeVirtualCamClient unregistered;  // connected, never registered
    ASSERT_TRUE(unregistered.connectTo(server.socketPath()));
    // Reading starts before the stop, so a stop sent by mistake would be recorded ahead of the
    // picture checked below.
    unregistered.startReading();

    server.stop();
    EXPECT_TRUE(log.contains("cast-virtualCam-data-transmit(level): 400 sending stop message to 0 clients"));

    server.run();
    ASSERT_TRUE(unregistered.registerClient());
    ASSERT_TRUE(waitUntil([&] { return server.clientCount() == 1; }));
    server.sendPixelBuffer(TestPicture(16, 16, 10).picture, 5, 20, 20);
    ASSERT_TRUE(unregistered.waitForMessages(1));
    // The first message the client ever saw is the picture: the stop went to nobody.
    EXPECT_EQ(msgids(unregistered), (std::vector<uint32_t>{kMsgIdPicture}));
}

TEST_F(QVDALMachServerTest, AClientRegisteringTwiceIsHeldOnce) {
    server.run();
    auto client = registeredClient(server);
    ASSERT_TRUE(client->registerClient());
    // Waits until the second register has been handled; a count of one before that would prove
    // nothing.
    ASSERT_TRUE(waitUntil([&] { return log.count("mach server received connect message from port") == 2; }));
    EXPECT_EQ(server.clientCount(), 1);

    server.sendPixelBuffer(TestPicture(16, 16, 11).picture, 1, 20, 20);
    server.sendPixelBuffer(TestPicture(16, 16, 12).picture, 2, 20, 20);
    ASSERT_TRUE(client->waitForMessages(2));
    // A client held twice would get 1, 1 as its first two pictures.
    EXPECT_EQ(timestamps(*client), (std::vector<uint64_t>{1, 2}));
}

TEST_F(QVDALMachServerTest, MessagesOtherThanRegisterAreRefused) {
    server.run();
    FakeVirtualCamClient odd;
    ASSERT_TRUE(odd.connectTo(server.socketPath()));
    // A well-formed header with an id the server does not take: it is logged and refused, but the
    // connection stays open.
    ASSERT_TRUE(odd.sendHeader(7));
    ASSERT_TRUE(waitUntil([&] { return log.contains("cast-virtualCam-data-transmit(level): 100 Unexpected mach message ID 7"); }));
    EXPECT_EQ(server.clientCount(), 0);
    // The connection stays usable: a register after it counts.
    ASSERT_TRUE(odd.registerClient());
    ASSERT_TRUE(waitUntil([&] { return server.clientCount() == 1; }));

    // Messages that do not follow the layout end their connection.
    struct Case {
        const char* name;
        QByteArray packet;
    };
    // Each of the two headers changes one layout field and keeps the register id, so the refusal
    // cannot come from the id.
    MessageHeader wrongVersion;
    wrongVersion.msgid = kMsgIdRegister;
    wrongVersion.version = kVersion + 1;
    MessageHeader wrongMagic;
    wrongMagic.msgid = kMsgIdRegister;
    wrongMagic.magic = 0;
    const QByteArray header(reinterpret_cast<const char*>(&wrongVersion), sizeof wrongVersion);
    const Case cases[] = {
        {"other version", header},
        {"other magic", QByteArray(reinterpret_cast<const char*>(&wrongMagic), sizeof wrongMagic)},
        {"short", header.left(8)},
        {"long", header + QByteArray(4096, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVirtualCamClient client;
        ASSERT_TRUE(client.connectTo(server.socketPath()));
        ASSERT_TRUE(client.sendRaw(c.packet));
        client.startReading();
        EXPECT_TRUE(client.waitForDisconnect());
    }
    // The client registered earlier is still held, and none of the malformed connections was
    // counted.
    EXPECT_EQ(server.clientCount(), 1);
}

TEST_F(QVDALMachServerTest, SocketLivesInAPrivateFolderOfTheRuntimeFolder) {
    const QString path = QVDALMachServer::defaultSocketPath();
    const QString folder = QFileInfo(path).absolutePath();
    EXPECT_EQ(QFileInfo(folder).absolutePath(), QDir(Paths::runtimeDir()).absolutePath());
    EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("rur.aziz.erureveVed.irevoz.sock"));
    // A folder left open to others is closed again.
    ASSERT_TRUE(QDir().mkpath(folder));
    // Set with chmod after the folder is made, so the mode is 0755 whatever the umask, and run()
    // has something to tighten.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);

    server.run();
    ASSERT_TRUE(server.isRunning());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Group and others get no access to the socket itself either; the owner's bits are left open
    // here.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(QVDALMachServerTest, AStaleSocketIsReplacedAndALiveOneIsLeftAlone) {
    QTemporaryDir dir;
    const QString path = dir.filePath("s/camera.sock");
    // bind() does not create folders, so this has to exist before the stale socket is made.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("s")));
    {
        // What a crashed run leaves: the socket file, with nobody listening.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        // Zeroed, so the path copied in below stays null-terminated.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
        // bind() creates the file and close() does not remove it, which leaves a socket that
        // refuses connections.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    QVDALMachServer first(path);
    first.run();
    ASSERT_TRUE(first.isRunning());
    auto client = registeredClient(first);

    // Same path while the first server listens: run() has to fail here rather than replace the
    // file as it did with the stale one.
    QVDALMachServer second(path);
    second.run();
    EXPECT_FALSE(second.isRunning());
    EXPECT_TRUE(log.contains("cast-virtualCam-data-transmit(level): 100 Unable to open mach server port."));
    // The first server still serves its client.
    first.sendPixelBuffer(TestPicture(16, 16, 13).picture, 9, 20, 20);
    ASSERT_TRUE(client->waitForMessages(1));
    EXPECT_EQ(timestamps(*client), (std::vector<uint64_t>{9}));
}

TEST_F(QVDALMachServerTest, AnInvalidPictureIsDroppedAndTheNextGoesOut) {
    server.run();
    auto client = registeredClient(server);
    // A default-constructed picture is logged and dropped without a message, and the client stays
    // registered.
    server.sendPixelBuffer(CameraPicture{}, 1, 20, 20);
    EXPECT_TRUE(log.contains(
        "cast-virtualCam-data-transmit(level): 100 unable to access IOSurface associated with CVPixelBuffer"));
    server.sendPixelBuffer(TestPicture(16, 16, 14).picture, 2, 20, 20);
    ASSERT_TRUE(client->waitForMessages(1));
    // Timestamp 2 stands alone, so nothing was sent for the first call.
    EXPECT_EQ(timestamps(*client), (std::vector<uint64_t>{2}));
}

}  // namespace
