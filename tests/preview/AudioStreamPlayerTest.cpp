// The preview sound player on a fake output (its buffer bookkeeping) and on a private
// PulseAudio server (real sound reaches the speakers' monitor).

#include "PrivatePulseServer.h"

#include "platform/fake/FakeAudioPlayback.h"
#include "platform/linux/PulseAudioCapture.h"
#include "preview/QVCAudioStreamPlayer.h"
#include "support/TestSupport.h"

#include <QtEndian>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

namespace {

constexpr quint32 kLpcm = 0x6C70636D;  // 'lpcm'
constexpr qsizetype kPiece = 1920;     // about 10.9 ms of 44.1 kHz stereo

QByteArray piece(char fill, qsizetype size = kPiece) { return QByteArray(size, fill); }

// The player is not handed the fixture's playback, yet its output shows up there. Tests keep the
// player in a local variable, so it is destroyed before the fixture's playback member.
std::unique_ptr<QVCAudioStreamPlayer> makePlayer() {
    return std::make_unique<QVCAudioStreamPlayer>(44100, kLpcm, 12, 2, 16, 1);
}

class SoundPlayerTest : public ::testing::Test {
protected:
    // Gives the newest output, or null when none was opened, so it is of use only after
    // makePlayer. The pointer belongs to the playback side and must not be used after the player's
    // stop.
    FakeAudioOutputQueue* output() {
        const auto outputs = playback.outputs();
        return outputs.isEmpty() ? nullptr : outputs.back();
    }
    FakeAudioPlayback playback;
};

}  // namespace

TEST_F(SoundPlayerTest, TheFirstThreePiecesGoOutAtOnceTheFourthWaitsForAReturningBuffer) {
    auto player = makePlayer();
    ASSERT_NE(output(), nullptr);
    ASSERT_EQ(playback.formats().size(), 1);
    EXPECT_EQ(playback.formats()[0].sampleRate, 44100);
    EXPECT_EQ(playback.formats()[0].channels, 2);
    EXPECT_EQ(output()->volume(), 1.0);
    EXPECT_TRUE(player->isFirstPlay());
    for (char c : {'a', 'b', 'c', 'd'}) player->play(piece(c));
    // Pieces are handled on the player's own queue, so each test waits for it before it reads
    // counts or the fake's record.
    player->waitForPlayQueue();
    auto sent = output()->enqueued();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].buffer, 0);
    EXPECT_EQ(sent[2].buffer, 2);
    EXPECT_EQ(sent[2].pcm, piece('c'));
    EXPECT_EQ(player->cachedPieces(), 1);
    EXPECT_EQ(output()->starts(), 1);
    EXPECT_TRUE(player->playing());
    EXPECT_FALSE(player->isFirstPlay());

    // Returning buffer 1 while 'd' is cached refills that same buffer, so the fourth entry carries
    // index 1, not 0. The test reads the result with no further wait and so relies on the refill
    // being done when finish returns.
    output()->finish(1);
    sent = output()->enqueued();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].buffer, 1);
    EXPECT_EQ(sent[3].pcm, piece('d'));
    EXPECT_EQ(player->cachedPieces(), 0);
}

TEST_F(SoundPlayerTest, ARunDryPlayerHandsTheNextPieceOverAtOnce) {
    auto player = makePlayer();
    for (char c : {'a', 'b', 'c'}) player->play(piece(c));
    player->waitForPlayQueue();
    EXPECT_EQ(player->enqueueDataCount(), 3);
    for (int b : {0, 1, 2}) output()->finish(b);  // all come back to an empty cache
    EXPECT_EQ(player->enqueueDataCount(), 0);  // one less for each buffer that found nothing
    // With the count back at 0 the player must see that its buffers are free. If 'e' went to the
    // cache instead, no buffer would be left out there to come back and fetch it.
    player->play(piece('e'));
    player->waitForPlayQueue();
    const auto sent = output()->enqueued();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].pcm, piece('e'));
    EXPECT_EQ(output()->starts(), 1);  // the queue stayed started while silent
}

TEST_F(SoundPlayerTest, TheCacheKeepsAtMostASecondAndDropsTheOldest) {
    auto player = makePlayer();
    // One second is 44100 frames of 4 bytes, 176400 bytes, and three seconds make 275 whole
    // pieces. Three go straight out and the rest pass through the cache, which can hold 91 of
    // them: 91 * 1920 = 174720, the one multiple of 1920 within both bounds checked below.
    const qsizetype second = 44100 * 4;
    const int pieces = int(3 * second / kPiece);
    for (int i = 0; i < pieces; ++i) player->play(piece(char('A' + i % 26)));
    player->waitForPlayQueue();
    EXPECT_LE(player->cachedBytes(), second);
    EXPECT_GT(player->cachedBytes(), second - kPiece);
    // The newest sound is what is kept: the buffer coming back carries a recent piece.
    for (int i = 0; i < int(second / kPiece) - 1; ++i) output()->finish(i % 3);
    // The loop returned 90 buffers in the turn 0, 1, 2, so this is the 91st and takes the last
    // cached piece. That is number 274, and 274 % 26 = 14 gives the letter 'O'.
    output()->finish(0);
    const auto sent = output()->enqueued();
    EXPECT_EQ(sent.back().pcm, piece(char('A' + (pieces - 1) % 26)));
}

TEST_F(SoundPlayerTest, PauseMakesTheNextPieceStartTheQueueAgain) {
    auto player = makePlayer();
    player->play(piece('a'));
    player->waitForPlayQueue();
    player->pause();
    EXPECT_EQ(output()->pauses(), 1);
    EXPECT_FALSE(player->playing());
    EXPECT_TRUE(player->isFirstPlay());
    // Pausing set isFirstPlay back to true, and that is what makes this piece start the queue a
    // second time. Without it 'b' would be handed to an output that stays paused.
    player->play(piece('b'));
    player->waitForPlayQueue();
    EXPECT_EQ(output()->starts(), 2);
    EXPECT_TRUE(player->playing());
}

TEST_F(SoundPlayerTest, StopBeforeAnyPieceLeavesNoSoundAndLaterPiecesAreDropped) {
    auto player = makePlayer();
    FakeAudioOutputQueue* out = output();
    player->stop();
    EXPECT_FALSE(player->hasAudioQueue());
    // After stop there is no output left, so the piece must not count as a first play either:
    // isFirstPlay stays true and playing stays false.
    player->play(piece('a'));
    player->waitForPlayQueue();
    EXPECT_TRUE(player->isFirstPlay());
    EXPECT_FALSE(player->playing());
    (void)out;  // freed with the stop
    player->stop();  // twice is harmless
}

TEST_F(SoundPlayerTest, EmptyPiecesAreDroppedAndLongOnesSplitIntoBuffers) {
    auto player = makePlayer();
    player->play(QByteArray());
    // The piece is 100 bytes longer than a buffer. One full buffer goes out and the tail waits in
    // the cache, even though two buffers are still free. The two plays further down then bring the
    // total to three; what those buffers carry is not checked.
    player->play(piece('x', QVCAudioStreamPlayer::kBufferBytes + 100));
    player->waitForPlayQueue();
    const auto sent = output()->enqueued();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].pcm.size(), QVCAudioStreamPlayer::kBufferBytes);
    EXPECT_EQ(player->cachedBytes(), 100);
    // No buffer was lost to the empty piece: all three still serve.
    player->play(piece('y'));
    player->play(piece('z'));
    player->waitForPlayQueue();
    EXPECT_EQ(output()->enqueued().size(), 3u);
}

TEST_F(SoundPlayerTest, APlayerWithoutAnOutputDropsEverything) {
    // This has to come before makePlayer, because the player opens its output in its constructor.
    playback.setFailing(true);
    auto player = makePlayer();
    EXPECT_FALSE(player->hasAudioQueue());
    player->play(piece('a'));
    player->waitForPlayQueue();
    EXPECT_EQ(player->cachedPieces(), 0);
    EXPECT_FALSE(player->playing());
}

TEST(SoundPlayerPulse, PlaysOnAPrivateServerAndEveryBufferComesBack) {
    PrivatePulseServer server;
    if (!server.start()) GTEST_SKIP() << "PulseAudio cannot run on this machine: " << server.failure().toStdString();

    // The capture callback uses mutex and loudSamples by reference, so both are declared before
    // session and outlive it. The server comes first of all and is destroyed last.
    std::mutex mutex;
    qint64 loudSamples = 0;
    PulseAudioCapture capture;
    std::unique_ptr<AudioCaptureSession> session;
    ASSERT_FALSE(capture.startCapture(AudioCapture::monitorOf(PrivatePulseServer::kSpeakers), AudioCaptureFormat{},
                                      [&](const QByteArray& pcm) {
                                          std::lock_guard lock(mutex);
                                          // Steps through 16-bit samples, counting left and right
                                          // separately; the i + 1 test keeps a trailing odd byte
                                          // from being read as half a sample. The tone swings to
                                          // 12000, so a limit of 4000 still counts it when it
                                          // arrives at half its level.
                                          for (qsizetype i = 0; i + 1 < pcm.size(); i += 2) {
                                              const qint16 s = qFromLittleEndian<qint16>(pcm.constData() + i);
                                              if (s > 4000 || s < -4000) ++loudSamples;
                                          }
                                      },
                                      session));

    auto player = makePlayer();
    ASSERT_TRUE(player->hasAudioQueue());
    // A square wave, 0.3 s of it.
    QByteArray tone(kPiece, 0);
    // i / 4 is the frame number, and the sign changes every 50 frames: frames 0 to 49 are -12000,
    // 50 to 99 are 12000. That is a period of 100 frames, 441 Hz, with the same value on both
    // channels.
    for (qsizetype i = 0; i < tone.size(); i += 4) {
        const qint16 v = ((i / 4) / 50) % 2 ? 12000 : -12000;
        qToLittleEndian<qint16>(v, tone.data() + i);
        qToLittleEndian<qint16>(v, tone.data() + i + 2);
    }
    // 28 pieces are 53760 bytes, well below the one-second limit of the cache, so none is dropped.
    // They are more than the three buffers can take at once, so the cache empties only if the
    // server gives buffers back.
    for (int i = 0; i < 28; ++i) player->play(tone);
    ASSERT_TRUE(waitUntil([&] { return player->cachedPieces() == 0; }, 10000))
        << player->cachedPieces() << " pieces still wait for a buffer of the sound server's queue";
    // The tone plays for 8.4 s in real time; the first tenth of a second of it is enough.
    const auto heard = [&] {
        std::lock_guard lock(mutex);
        return loudSamples;
    };
    ASSERT_TRUE(waitUntil([&] { return heard() > 10000; }, 30000))
        << "the speakers' monitor heard " << heard() << " loud samples of the tone";
    player->stop();
}
