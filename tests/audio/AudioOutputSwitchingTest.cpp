// Finding devices and switching the default output over a fake device list.

#include "TestSupport.h"
#include "cast/AudioOutputSwitching.h"
#include "cast/VirtualOutputLifetime.h"
#include "platform/FreshStart.h"
#include "platform/LatestAsk.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualAudioDevice.h"
#include "platform/fake/FakeAudioDevices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

class AudioOutputSwitchingTest : public ::testing::Test {
protected:
    void SetUp() override {
        devices.names = {"alsa_output.pci.analog-stereo", "DoraZivuv", "bluez_sink.headset"};
        devices.defaultName = "alsa_output.pci.analog-stereo";
        devices.install();
        UserDefaults::standard().removeObject(kAudioDeviceToRestoreKey);
    }
    static QString kept() { return UserDefaults::standard().stringForKey(kAudioDeviceToRestoreKey); }

    FakeAudioDevices devices;
};

TEST_F(AudioOutputSwitchingTest, NamesMatchWholeAndCaseSensitive) {
    const struct {
        const char* name;
        int exists;
    } cases[] = {{"DoraZivuv", 1}, {"dorazivuv", 0}, {"DoraZivu", 0}, {"DoraZivuv ", 0}, {"QuorviAudio", 0}, {"", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(AudioDeviceExistsWithName(c.name), c.exists) << c.name;
        EXPECT_EQ(GetAudioDeviceIdByName(c.name), c.exists ? QString(c.name) : QString("")) << c.name;
    }
}

// Standard output and standard error into one file while it lives, as a terminal or a service's
// journal takes both.
class BothStreamsIntoOneFile {
public:
    BothStreamsIntoOneFile() : file_(std::tmpfile()) {
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = ::dup(1);
        savedErr_ = ::dup(2);
        ::dup2(::fileno(file_), 1);
        ::dup2(::fileno(file_), 2);
    }
    ~BothStreamsIntoOneFile() {
        restore();
        std::fclose(file_);
    }
    // Gives the streams back and returns what was written to either.
    std::string take() {
        restore();
        std::string text;
        std::rewind(file_);
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) text.append(chunk, n);
        return text;
    }

private:
    void restore() {
        if (savedOut_ < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut_, 1);
        ::dup2(savedErr_, 2);
        ::close(savedOut_);
        ::close(savedErr_);
        savedOut_ = savedErr_ = -1;
    }
    FILE* file_;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

// Each message of the switching is a line of its own, whichever writer comes next: a line of the
// log on standard error, or a message of its own on standard output.
TEST_F(AudioOutputSwitchingTest, EveryMessageEndsItsOwnLine) {
    const std::string marker = "the next writer's line";
    BothStreamsIntoOneFile both;
    const auto next = [&] {
        std::fputs((marker + "\n").c_str(), stderr);
        std::fflush(stderr);
    };
    GetDefaultOutputDevice();
    next();
    SetDefaultOutputDevice("bluez_sink.headset");
    next();
    GetAudioDeviceIdByName("no such device");
    next();
    devices.failList = true;
    GetAudioDeviceIdByName("DoraZivuv");
    next();
    const std::string text = both.take();

    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        lines.push_back(text.substr(from, end - from));
    }
    EXPECT_EQ(from, text.size()) << "the last line is not ended: " << text.substr(from);
    int markers = 0;
    for (const std::string& line : lines) {
        if (line == marker) {
            ++markers;
        } else {
            EXPECT_EQ(line.find(marker), std::string::npos) << "glued: " << line;
            EXPECT_FALSE(line.empty()) << "an empty line in:\n" << text;
        }
    }
    EXPECT_EQ(markers, 4) << text;
    EXPECT_NE(text.find("current output device get property no error\n" + marker), std::string::npos) << text;
}

TEST_F(AudioOutputSwitchingTest, NoDevicesOrUnreadableListFindNothing) {
    devices.names.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(AudioDeviceExistsWithName("DoraZivuv"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // an empty list is no error

    devices.failList = true;
    EXPECT_EQ(AudioDeviceExistsWithName("DoraZivuv"), 0);
    QStringList ids;
    quint32 count = 99;
    EXPECT_NE(GetAudioDeviceList(&ids, &count), 0);
    EXPECT_EQ(count, 99u);
    EXPECT_TRUE(GetAudioDeviceIdByName("DoraZivuv").isEmpty());
}

TEST_F(AudioOutputSwitchingTest, DefaultOutputReadFailureGivesNoDevice) {
    EXPECT_EQ(GetDefaultOutputDevice(), "alsa_output.pci.analog-stereo");
    devices.failDefault = true;
    EXPECT_TRUE(GetDefaultOutputDevice().isEmpty());
}

TEST_F(AudioOutputSwitchingTest, SwitchingToAMissingDeviceLeavesTheDefault) {
    devices.names.removeAll("DoraZivuv");
    testing::internal::CaptureStdout();
    EXPECT_NE(SetDefaultOutputDeviceByName("DoraZivuv"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ulno, error! cant find output audio by name\n");
    EXPECT_EQ(devices.defaultName, "alsa_output.pci.analog-stereo");
    EXPECT_EQ(devices.setCalls, 0);
    EXPECT_TRUE(kept().isEmpty());
}

TEST_F(AudioOutputSwitchingTest, MissingVirtualDeviceIsPreparedBeforeTheSwitch) {
    const struct {
        const char* label;
        bool prepares;
    } cases[] = {{"preparer sets it up", true}, {"preparer fails", false}};
    for (const auto& c : cases) {
        SetUp();
        devices.names.removeAll("DoraZivuv");
        int prepared = 0;
        SetVirtualOutputPreparer([&](AudioDevices&) -> OptionalError {
            ++prepared;
            if (!c.prepares) return Error{"FakeAudio", 8, "add failed"};
            devices.names << "DoraZivuv";
            return std::nullopt;
        });
        testing::internal::CaptureStdout();
        const int status = SetDefaultOutputDeviceByName(kDoraZivuvDeviceName);
        testing::internal::GetCapturedStdout();
        SetVirtualOutputPreparer({});
        EXPECT_EQ(prepared, 1) << c.label;
        EXPECT_EQ(status == 0, c.prepares) << c.label;
        EXPECT_EQ(devices.defaultName, c.prepares ? "DoraZivuv" : "alsa_output.pci.analog-stereo") << c.label;
        EXPECT_EQ(kept(), c.prepares ? "alsa_output.pci.analog-stereo" : "") << c.label;
    }
    // Other devices are never prepared, and a present device needs no preparing.
    SetUp();
    int prepared = 0;
    SetVirtualOutputPreparer([&](AudioDevices&) -> OptionalError {
        ++prepared;
        return std::nullopt;
    });
    testing::internal::CaptureStdout();
    EXPECT_NE(SetDefaultOutputDeviceByName("NoSuchSink"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
    SetVirtualOutputPreparer({});
    EXPECT_EQ(prepared, 0);
}

TEST_F(AudioOutputSwitchingTest, NextStartGivesBackTheSoundAnEndedRunLeftOnTheVirtualDevice) {
    ASSERT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
    // The run ends here without restoring; the preferences are read anew at the next start.
    UserDefaults::resetStandard();
    RestoreAudioOutputLeftBehindLater();
    EXPECT_EQ(devices.defaultName, "alsa_output.pci.analog-stereo");
    EXPECT_TRUE(kept().isEmpty());
    const int calls = devices.setCalls;
    RestoreAudioOutputLeftBehindLater();
    EXPECT_EQ(devices.setCalls, calls);
}

TEST_F(AudioOutputSwitchingTest, NothingIsRestoredOverTheUsersOwnChoiceOrToAGoneDevice) {
    const struct {
        const char* label;
        const char* defaultAfterCrash;
        bool formerGone;
    } cases[] = {{"user chose another device", "bluez_sink.headset", false},
                 {"former device unplugged", "DoraZivuv", true}};
    for (const auto& c : cases) {
        SetUp();
        ASSERT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
        devices.defaultName = c.defaultAfterCrash;
        if (c.formerGone) devices.names.removeAll("alsa_output.pci.analog-stereo");
        const int calls = devices.setCalls;
        RestoreAudioOutputLeftBehindLater();
        EXPECT_EQ(devices.setCalls, calls) << c.label;
        EXPECT_EQ(devices.defaultName, c.defaultAfterCrash) << c.label;
        EXPECT_TRUE(kept().isEmpty()) << c.label;
    }
}

TEST_F(AudioOutputSwitchingTest, UnreachableServerAtStartKeepsTheDeviceForLater) {
    ASSERT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
    devices.failDefault = true;
    RestoreAudioOutputLeftBehindLater();
    EXPECT_EQ(devices.defaultName, kDoraZivuvDeviceName);
    EXPECT_EQ(kept(), "alsa_output.pci.analog-stereo");
    devices.failDefault = false;
    RestoreAudioOutputLeftBehindLater();
    EXPECT_EQ(devices.defaultName, "alsa_output.pci.analog-stereo");
}

TEST_F(AudioOutputSwitchingTest, CarrierHearsEverySwitchThatWorked) {
    std::vector<bool> heard;
    SetVirtualOutputCarrier([&](bool isDefault) { heard.push_back(isDefault); });
    EXPECT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
    EXPECT_EQ(SetDefaultOutputDevice("alsa_output.pci.analog-stereo"), 0);
    devices.failSet = true;
    EXPECT_NE(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
    SetVirtualOutputCarrier({});
    devices.failSet = false;
    EXPECT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
    EXPECT_EQ(heard, std::vector<bool>({true, false}));
}

// A restart of the sound server during a cast leaves the desktop on the new server's default;
// the cast takes the sound back. Where the sound goes when the cast lets go of it (at Stop, or at
// the next start after a crash) is decided then: the device of the cast's start if it is there,
// else the default the new server came with.
TEST_F(AudioOutputSwitchingTest, AServerRestartDuringACastKeepsTheDeviceOfTheStartUntilTheEnd) {
    const QString start = "alsa_output.pci.analog-stereo", serversOwn = "bluez_sink.headset";
    const struct {
        const char* label;
        bool backWithTheServer;  // the restarted server has the device of the start
        bool thereAtTheEnd;      // and it is there when the cast ends
        QString soundGoesTo;
    } cases[] = {
        {"back with the server", true, true, start},
        {"back a few seconds after the server", false, true, start},
        {"gone", false, false, serversOwn},
        {"back with the server, gone again by the end", true, false, serversOwn},
    };
    for (const auto& c : cases) {
        for (const bool crash : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (crash ? ", the next start after a crash" : ", Stop"));
            SetUp();
            ASSERT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
            // The restarted server, with the virtual device set up again and a default of its own.
            devices.names = {serversOwn, kDoraZivuvDeviceName};
            if (c.backWithTheServer) devices.names << start;
            devices.defaultName = serversOwn;
            testing::internal::CaptureStdout();
            std::optional<bool> retaken;
            RetakeDefaultOutputForVirtualDevice([&](bool r) { retaken = r; });
            EXPECT_EQ(retaken, true);
            EXPECT_EQ(devices.defaultName, kDoraZivuvDeviceName);
            EXPECT_EQ(kept(), start);
            if (c.thereAtTheEnd && !c.backWithTheServer) devices.names << start;
            if (!c.thereAtTheEnd) devices.names.removeAll(start);
            if (crash) {
                UserDefaults::resetStandard();
                RestoreAudioOutputLeftBehindLater();
            } else {
                EXPECT_EQ(RestoreDefaultOutputDevice(start), 0);
            }
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(devices.defaultName, c.soundGoesTo);
            EXPECT_TRUE(kept().isEmpty());
            EXPECT_TRUE(UserDefaults::standard().stringForKey(kAudioDeviceOfRestartedServerKey).isEmpty());
        }
    }
}

// Without a restart, the user's own device: the one of the start, else the one kept when the
// sound was taken (a give-back asked before the take's answer came knows none); the virtual
// device, or a device that is gone, is no device to go back to.
TEST_F(AudioOutputSwitchingTest, WithoutARestartOnlyTheUsersOwnDeviceTakesTheSoundBack) {
    const QString speakers = "alsa_output.pci.analog-stereo";
    const struct {
        const char* label;
        QString keptAtStart;
        bool speakersGone;
    } cases[] = {
        {"the device of the start", speakers, false},
        {"the start knew none", "", false},
        {"the start named the virtual device", kDoraZivuvDeviceName, false},
        {"the device of the start is gone", speakers, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        testing::internal::CaptureStdout();
        ASSERT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
        if (c.speakersGone) devices.names.removeAll(speakers);
        const int status = RestoreDefaultOutputDevice(c.keptAtStart);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(status == 0, !c.speakersGone);
        EXPECT_EQ(devices.defaultName, c.speakersGone ? QString(kDoraZivuvDeviceName) : speakers);
    }
}

// A cast's Stop that finds the sound server held up gives the sound back once the server
// answers, unless the sound moved meanwhile; a server that refuses is not waited for.
TEST_F(AudioOutputSwitchingTest, AGiveBackTheServerDidNotAnswerIsMadeOnceItAnswers) {
    const QString start = "alsa_output.pci.analog-stereo";
    const struct {
        const char* label;
        bool refusesAtStop;  // else held up
        // Between the Stop and the server's answer reaching the application.
        std::function<void(FakeAudioDevices&)> meanwhile;
        QString soundAfter;
        QString keptAfter;
    } cases[] = {
        {"nothing", false, [](FakeAudioDevices&) {}, start, ""},
        {"the next cast took the sound", false,
         [](FakeAudioDevices& d) {
             d.heldUp = false;
             std::optional<QString> known;
             TakeSoundForCast([&](const QString& giveBackLater) { known = giveBackLater; }, [](int) {});
             EXPECT_EQ(known, "alsa_output.pci.analog-stereo");
         },
         kDoraZivuvDeviceName, start},
        // Nothing is left to restore then.
        {"the user chose another device", false, [](FakeAudioDevices& d) { d.defaultName = "bluez_sink.headset"; },
         "bluez_sink.headset", ""},
        {"the server refused at Stop", true, [](FakeAudioDevices&) {}, kDoraZivuvDeviceName, start},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        testing::internal::CaptureStdout();
        ASSERT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
        (c.refusesAtStop ? devices.failDefault : devices.heldUp) = true;
        GiveBackDefaultOutputDevice(start);
        EXPECT_EQ(devices.defaultName, kDoraZivuvDeviceName);
        EXPECT_EQ(kept(), start);
        c.meanwhile(devices);
        devices.failDefault = false;
        devices.answer();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(devices.defaultName, c.soundAfter);
        EXPECT_EQ(kept(), c.keptAfter);
    }
}

// A cast takes the sound in requests the server answers later; a Stop asked for meanwhile decides
// where the sound ends up. Rows without a Stop also take it synchronously, as
// SetDefaultOutputDeviceByName does; every row's Stop then gives the user's device back.
TEST_F(AudioOutputSwitchingTest, ACastTakesTheSoundOnceTheServerAnswersAndAStopMeanwhileGivesItBack) {
    const QString start = "alsa_output.pci.analog-stereo";
    enum class Stop { Not, BeforeTheFirstAnswer, WhileTheSwitchIsOnItsWay };
    const struct {
        const char* label;
        std::function<void(FakeAudioDevices&)> before;
        Stop stop;
        std::optional<QString> known;  // none: not told
        std::optional<bool> taken;     // none: not told
        QString soundAfter;
        QString keptAfter;
        std::vector<bool> carried;  // what the carrier was told, in order
    } cases[] = {
        {"plain", [](FakeAudioDevices&) {}, Stop::Not, start, true, kDoraZivuvDeviceName, start, {true}},
        {"the device is gone and set up again",
         [](FakeAudioDevices& d) {
             d.names.removeAll(kDoraZivuvDeviceName);
             SetVirtualOutputPreparer([&d](AudioDevices&) -> OptionalError {
                 d.names << kDoraZivuvDeviceName;
                 return std::nullopt;
             });
         },
         Stop::Not, start, true, kDoraZivuvDeviceName, start, {true}},
        {"the device is gone for good",
         [](FakeAudioDevices& d) {
             d.names.removeAll(kDoraZivuvDeviceName);
             SetVirtualOutputPreparer([](AudioDevices&) -> OptionalError { return Error{"FakeAudio", 8, "add failed"}; });
         },
         Stop::Not, start, false, start, "", {}},
        {"the server refuses the switch", [](FakeAudioDevices& d) { d.failSet = true; }, Stop::Not, start, false,
         start, "", {}},
        // The earlier cast's device stays the one to give back, not the virtual device.
        {"an earlier cast's sound is not given back yet",
         [](FakeAudioDevices&) { EXPECT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0); }, Stop::Not, start,
         true, kDoraZivuvDeviceName, start, {true}},
        {"an earlier cast's sound is not given back yet, and the switch is refused",
         [](FakeAudioDevices& d) {
             EXPECT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
             d.failSet = true;
         },
         Stop::Not, start, false, kDoraZivuvDeviceName, start, {}},
        {"Stop before the server's first answer", [](FakeAudioDevices&) {}, Stop::BeforeTheFirstAnswer, std::nullopt,
         std::nullopt, start, "", {}},
        // The switch's answer after the Stop starts no carrying of the sound.
        {"Stop while the switch is on its way", [](FakeAudioDevices&) {}, Stop::WhileTheSwitchIsOnItsWay, start,
         std::nullopt, start, "", {false}},
    };
    for (const auto& c : cases) {
        for (const bool sync : {false, true}) {
            if (sync && c.stop != Stop::Not) continue;
            SCOPED_TRACE(std::string(c.label) + (sync ? ", synchronously" : ""));
            SetUp();
            devices.failSet = false;
            testing::internal::CaptureStdout();
            c.before(devices);
            std::vector<bool> carried;
            SetVirtualOutputCarrier([&](bool isDefault) { carried.push_back(isDefault); });
            std::optional<QString> known;
            std::optional<bool> taken;
            if (sync) {
                taken = SetDefaultOutputDeviceByName(kDoraZivuvDeviceName) == 0;
                known = c.known;
            } else {
                devices.answersLater = true;
                TakeSoundForCast([&](const QString& giveBackLater) { known = giveBackLater; },
                                 [&](int status) { taken = status == 0; });
                if (c.stop == Stop::BeforeTheFirstAnswer) GiveBackDefaultOutputDevice(start);
                devices.answerNext();
                if (c.stop == Stop::WhileTheSwitchIsOnItsWay) GiveBackDefaultOutputDevice(start);
                devices.answerAll();
                devices.answersLater = false;
            }
            EXPECT_EQ(known, c.known);
            EXPECT_EQ(taken, c.taken);
            EXPECT_EQ(devices.defaultName, c.soundAfter);
            EXPECT_EQ(kept(), c.keptAfter);
            EXPECT_EQ(carried, c.carried);
            // The cast's Stop: the sound is the user's again, and nothing carries it.
            devices.failSet = false;
            StopCarryingVirtualOutput();
            GiveBackDefaultOutputDevice(known.value_or(QString()));
            SetVirtualOutputPreparer({});
            SetVirtualOutputCarrier({});
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(devices.defaultName, start);
            EXPECT_TRUE(kept().isEmpty());
        }
    }
}

// --- the sound server held at each step of the sound's moves ---------------------------------------------------

// The step at which the server is held.
enum class HeldAt { ReadOfTheDefault, SetUpOfTheDevice, Switch, StopsGiveBack, RetakeAfterARestart };
// When it answers again: within a request's deadline (its answer only comes late), after it (the
// held request failed unanswered; the next ones are answered), or never.
enum class LetGo { AfterASecond, AfterTheDeadline, Never };
// What the user does while it is held: nothing, one move of the cast (a Stop, or a Start where
// the cast has stopped), or two (a Stop and a new Start, or a Start and a Stop).
enum class Meanwhile { Nothing, OneMove, TwoMoves };

using HeldRow = std::tuple<HeldAt, LetGo, Meanwhile>;

// What the casting page does with the sound, as it does it.
class CastsSound {
public:
    void start() {
        casting = true;
        giveBackTo.clear();
        const LatestAsk::Ticket take = takes_.ask();
        TakeSoundForCast(
            [this, take](const QString& device) {
                if (take.current()) giveBackTo = device;
            },
            [](int) {});
    }
    void stop() {
        casting = false;
        StopCarryingVirtualOutput();
        GiveBackDefaultOutputDevice(giveBackTo);
    }
    void move() { casting ? stop() : start(); }
    // The application's end.
    void quit() {
        if (casting) RestoreDefaultOutputDevice(giveBackTo);
        ForgetPendingGiveBack();
    }

    bool casting = false;
    QString giveBackTo;

private:
    LatestAsk takes_;
};

class SoundServerHeldTable : public AudioOutputSwitchingTest, public ::testing::WithParamInterface<HeldRow> {
protected:
    void SetUp() override {
        AudioOutputSwitchingTest::SetUp();
        SetVirtualOutputCarrier([this](bool on) { carrying = on; });
        // The application's own preparer, as it runs where the requests are made.
        SetVirtualOutputPreparer([](AudioDevices& d) { return VirtualAudioDevice::install(d, kDoraZivuvDeviceName); });
        devices.beforeRequest = [this](const char* request) {
            if (holdAt_ && *holdAt_ == request) {
                holdAt_.reset();
                devices.heldUp = true;
            }
        };
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        testing::internal::GetCapturedStdout();
        SetVirtualOutputCarrier({});
        SetVirtualOutputPreparer({});
        devices.beforeRequest = {};
    }
    // The server is held from that request on.
    void holdAt(const char* request) { holdAt_ = request; }
    // Wherever the sound is on the virtual device, the user's own device is kept to go back to.
    void expectTheUsersDeviceKept() {
        if (devices.defaultName == kDoraZivuvDeviceName) {
            EXPECT_EQ(kept(), kSpeakers);
        }
        EXPECT_NE(kept(), kDoraZivuvDeviceName);
        if (!sound.giveBackTo.isEmpty()) {
            EXPECT_EQ(sound.giveBackTo, kSpeakers);
        }
    }

    static constexpr const char* kSpeakers = "alsa_output.pci.analog-stereo";
    CastsSound sound;
    std::optional<bool> carrying;

private:
    std::optional<std::string> holdAt_;
};

TEST_P(SoundServerHeldTable, OnceTheServerAnswersTheCastHasItsSoundAndTheUserGetsItBack) {
    const auto [at, letGo, meanwhile] = GetParam();
    devices.answersLater = true;
    // The conversation of the held step, counted from the move that asks for it, and its request.
    int before = 0;
    const char* request = "default";
    switch (at) {
    case HeldAt::ReadOfTheDefault: sound.start(); break;
    case HeldAt::SetUpOfTheDevice:
        devices.names.removeAll(kDoraZivuvDeviceName);
        request = "add";
        sound.start();
        break;
    case HeldAt::Switch:
        before = 1;
        request = "set";
        sound.start();
        break;
    case HeldAt::StopsGiveBack:
        sound.start();
        devices.answerAll();
        ASSERT_EQ(devices.defaultName, kDoraZivuvDeviceName);
        sound.stop();
        break;
    case HeldAt::RetakeAfterARestart:
        sound.start();
        devices.answerAll();
        // The restarted server came with the speakers as its default; the recovery set the
        // virtual device up again.
        devices.defaultName = kSpeakers;
        RetakeDefaultOutputForVirtualDevice();
        break;
    }
    for (int i = 0; i < before; ++i) ASSERT_TRUE(devices.answerNext());
    ASSERT_GT(devices.waitingConversations(), 0);

    const auto userMoves = [&] {
        if (meanwhile != Meanwhile::Nothing) sound.move();
        if (meanwhile == Meanwhile::TwoMoves) sound.move();
    };
    switch (letGo) {
    case LetGo::AfterASecond:
        userMoves();
        devices.answerAll();
        break;
    case LetGo::AfterTheDeadline:
        holdAt(request);
        userMoves();
        ASSERT_TRUE(devices.answerNext());
        ASSERT_TRUE(devices.heldUp) << "the held conversation made no " << request << " request";
        devices.heldUp = false;
        devices.answerAll();
        devices.answer();
        devices.answerAll();
        break;
    case LetGo::Never:
        holdAt(request);
        userMoves();
        devices.answerAll();
        ASSERT_TRUE(devices.heldUp) << "no " << request << " request was made";
        devices.answer();  // a wait's connection that fails ends nothing
        devices.answerAll();
        break;
    }
    expectTheUsersDeviceKept();
    if (!sound.casting) {
        EXPECT_NE(carrying, true) << "the sound is carried after a Stop";
    }
    if (letGo == LetGo::Never) return;

    if (sound.casting) {
        EXPECT_EQ(devices.defaultName, kDoraZivuvDeviceName) << "the cast is without its sound";
        EXPECT_EQ(carrying, true);
        EXPECT_EQ(sound.giveBackTo, kSpeakers);
        sound.stop();
        devices.answerAll();
        EXPECT_NE(carrying, true);
    }
    EXPECT_EQ(devices.defaultName, kSpeakers) << "after Stop";
    EXPECT_TRUE(kept().isEmpty());

    // A new cast, then the application's end while it runs.
    sound.start();
    devices.answerAll();
    ASSERT_EQ(devices.defaultName, kDoraZivuvDeviceName);
    sound.quit();
    devices.answerAll();
    EXPECT_EQ(devices.defaultName, kSpeakers) << "after quit";
}

std::string heldRowName(const ::testing::TestParamInfo<HeldRow>& info) {
    const auto [at, letGo, meanwhile] = info.param;
    static const char* const steps[] = {"ReadOfTheDefault", "SetUpOfTheDevice", "Switch", "StopsGiveBack",
                                        "RetakeAfterARestart"};
    static const char* const lettings[] = {"LetGoAfterASecond", "LetGoAfterTheDeadline", "NeverLetGo"};
    const bool stopped = at == HeldAt::StopsGiveBack;
    const char* moves[] = {"", stopped ? "_StartMeanwhile" : "_StopMeanwhile",
                           stopped ? "_StartAndStopMeanwhile" : "_StopAndStartMeanwhile"};
    return std::string("HeldAt") + steps[int(at)] + "_" + lettings[int(letGo)] + moves[int(meanwhile)];
}

INSTANTIATE_TEST_SUITE_P(
    HeldAtEachStep, SoundServerHeldTable,
    ::testing::Combine(::testing::Values(HeldAt::ReadOfTheDefault, HeldAt::SetUpOfTheDevice, HeldAt::Switch,
                                         HeldAt::StopsGiveBack, HeldAt::RetakeAfterARestart),
                       ::testing::Values(LetGo::AfterASecond, LetGo::AfterTheDeadline, LetGo::Never),
                       ::testing::Values(Meanwhile::Nothing, Meanwhile::OneMove, Meanwhile::TwoMoves)),
    heldRowName);

// A test that ends with a give-back waiting for the server leaves nothing to the next: the
// server's answer then gives nothing back.
TEST_F(AudioOutputSwitchingTest, AFreshStartFindsNoGiveBackWaiting) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0);
    devices.heldUp = true;
    GiveBackDefaultOutputDevice("alsa_output.pci.analog-stereo");
    FreshStart::resetAll();
    devices.install();
    devices.answer();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(devices.defaultName, kDoraZivuvDeviceName);
    EXPECT_EQ(devices.setCalls, 1) << "the switch to the cast's device, and no give-back after";
}

TEST_F(AudioOutputSwitchingTest, VirtualOutputOfARunReplacesALeftoverAndGoesAtTheEnd) {
    const QStringList others = {"alsa_output.pci.analog-stereo", "bluez_sink.headset"};
    const struct {
        const char* label;
        bool crashedWhileCasting;  // the sound was left on the leftover device
    } cases[] = {{"leftover device, sound elsewhere", false}, {"crash during a cast", true}};
    for (const auto& c : cases) {
        SetUp();
        if (c.crashedWhileCasting) {
            devices.defaultName = "bluez_sink.headset";
            ASSERT_EQ(SetDefaultOutputDeviceByName(kDoraZivuvDeviceName), 0) << c.label;
        }
        {
            VirtualOutputLifetime run(9);
            run.begin();
            // The sound went back to where the crashed run had taken it from, before the device
            // went (a server would have picked the first device left), and a fresh device came
            // after the others.
            EXPECT_EQ(devices.defaultName, c.crashedWhileCasting ? "bluez_sink.headset" : "alsa_output.pci.analog-stereo")
                << c.label;
            EXPECT_EQ(devices.names, others + QStringList{kDoraZivuvDeviceName}) << c.label;
            EXPECT_TRUE(kept().isEmpty()) << c.label;
            run.end();
            EXPECT_EQ(devices.names, others) << c.label;
            run.begin();
            EXPECT_EQ(devices.names, others + QStringList{kDoraZivuvDeviceName}) << c.label;
        }
        EXPECT_EQ(devices.names, others) << c.label << ": the end of the run takes the device";
    }
}

TEST_F(AudioOutputSwitchingTest, VirtualOutputOfARunThatNeverBeganTouchesNothing) {
    // A second instance ends before its run begins: the first instance's device stays.
    { VirtualOutputLifetime second(9); }
    EXPECT_EQ(devices.names, QStringList({"alsa_output.pci.analog-stereo", "DoraZivuv", "bluez_sink.headset"}));
    // A device that cannot be removed is reported, not fatal: the run goes on with it.
    devices.failRemove = true;
    VirtualOutputLifetime run(9);
    run.begin();
    EXPECT_EQ(devices.names.count(kDoraZivuvDeviceName), 1);
    run.end();
    EXPECT_EQ(devices.names.count(kDoraZivuvDeviceName), 1);
}

TEST(VirtualAudioDeviceInstall, AddsTheDeviceWithoutTakingTheDefault) {
    const struct {
        const char* label;
        bool serverMakesItDefault;
    } cases[] = {{"plain server", false}, {"server that makes new devices the default", true}};
    for (const auto& c : cases) {
        FakeAudioDevices devices;
        devices.names = {"speakers"};
        devices.defaultName = "speakers";
        devices.newDeviceBecomesDefault = c.serverMakesItDefault;
        VirtualAudioDevice device(kDoraZivuvDeviceName, 9);
        EXPECT_FALSE(device.install(devices)) << c.label;
        EXPECT_FALSE(device.install(devices)) << c.label;
        EXPECT_EQ(devices.names, QStringList({"speakers", "DoraZivuv"})) << c.label;
        EXPECT_EQ(devices.defaultName, "speakers") << c.label;
    }
}

TEST(VirtualAudioDeviceInstall, UnreadableDeviceListIsAnError) {
    FakeAudioDevices devices;
    devices.failList = true;
    VirtualAudioDevice device(kDoraZivuvDeviceName, 9);
    EXPECT_TRUE(device.install(devices).has_value());
    EXPECT_TRUE(devices.names.isEmpty());
}

}  // namespace
