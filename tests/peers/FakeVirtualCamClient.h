#pragma once

#include "byom/QVDALMachServer.h"

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// A virtual-camera client of the frame server, as the camera plug-in side would be: connects to
// the server's socket, registers, and (once reading) collects every message with the pixels of
// the shared memory it carried. Reads on a thread of its own, so the sender may block on it.
class FakeVirtualCamClient {
public:
    struct Message {
        uint32_t msgid = 0;
        VirtualCamMachProtocol::PictureMessage picture;  // msgid 2 only
        QByteArray pixels;                               // the shared memory's dataSize bytes
        bool carriedDescriptor = false;
        int seals = 0;  // F_GET_SEALS of the shared memory
    };

    FakeVirtualCamClient() = default;
    ~FakeVirtualCamClient();
    FakeVirtualCamClient(const FakeVirtualCamClient&) = delete;
    FakeVirtualCamClient& operator=(const FakeVirtualCamClient&) = delete;

    bool connectTo(const QString& socketPath);
    // Sends the register message (msgid 1).
    bool registerClient() { return sendHeader(VirtualCamMachProtocol::kMsgIdRegister); }
    bool sendHeader(uint32_t msgid, uint16_t version = VirtualCamMachProtocol::kVersion);
    bool sendRaw(const QByteArray& packet);
    // Starts collecting messages; a client that never starts stops reading like a hung one.
    void startReading();
    // Ends the connection the way a crashed client does.
    void close();

    std::vector<Message> messages() const;
    std::vector<Message> pictures() const;
    // Real-time wait for a positive event: at least count messages arrived.
    bool waitForMessages(size_t count, int timeoutMs = 5000) const;
    // Real-time wait until the server ended the connection.
    bool waitForDisconnect(int timeoutMs = 5000) const;
    bool isDisconnected() const;

private:
    void readLoop();

    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Message> messages_;
    bool disconnected_ = false;
};
