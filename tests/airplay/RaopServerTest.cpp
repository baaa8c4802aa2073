// The RTSP/RAOP request handler over loopback, checked with curl, python's plistlib and the
// openssl tool.
#include "AacEld.h"
#include "AirplayTestSupport.h"
#include "TestKey.h"
#include "internal/crypto.h"
#include "internal/httpd.h"
#include "internal/raop.h"
#include "internal/raop_callbacks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#ifdef QUORVI_HAVE_LIBCURL
#include <curl/curl.h>
#endif
#include <cstring>

using airplaytest::Client;
using airplaytest::encodeEldTone;
using airplaytest::leftFrequency;
using airplaytest::LogLines;
using airplaytest::rtpPacket;
using airplaytest::run;
using airplaytest::testKeyPath;
using airplaytest::testKeyPem;
using airplaytest::writeTemp;

namespace {

// Each test brings up a RAOP server on a port it picks itself, sends it hand-built or tool-built
// requests, and compares the replies with exact text. Whatever the server hands to its owner
// arrives through a callback record that turns calls into event strings and gathers decoded PCM,
// while its log goes to a second recorder. The tests check replies first, then wait on those two
// recorders, because callbacks can arrive from the server's own threads. The fixture creates the
// server without starting it, so a test can prepare slow bodies or change settings before calling
// start().
const char kHw[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
// AnswersOptionsExactly compares the whole reply, so the order and spacing of these method names
// matter as much as their presence.
const char kPublic[] = "ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER";

// Adds the decoded audio to the event log. The pcm string shares the log's mutex and condition
// variable, so it must be read under that mutex once a stream is running.
struct Events : airplaytest::EventLog {
    std::string pcm;
};
// The video and options callbacks get only a peer string and no context pointer, so they find
// their recorder here. That allows one live Events at a time: a second call to recordingCallbacks
// redirects these callbacks to the newer one.
Events* g_events = nullptr;

// Builds a record whose entries each append one event string, which the tests then match exactly.
// The audio entries go through cls or cls2, both set to the same recorder. A change to any string
// format here must be matched in the waitEvent calls below.
raop_callbacks_t recordingCallbacks(Events* events) {
    g_events = events;
    // Value-initialised, so an entry that is not assigned below stays null instead of holding
    // garbage.
    raop_callbacks_t cb{};
    cb.cls = events;
    cb.cls2 = events;
    cb.video_setup = [](const char* peer) { g_events->add(std::string("video_setup ") + peer); };
    cb.video_close = [](const char* peer) { g_events->add(std::string("video_close ") + peer); };
    cb.teardown = [](const char* peer, void* cls) {
        // Records whether the context pointer came back intact: " cls" means the server passed the
        // pointer stored in cb.cls, " other" means it passed something else.
        g_events->add(std::string("teardown ") + peer + (cls == g_events ? " cls" : " other"));
    };
    cb.options_notice = [](const char* peer) { g_events->add(std::string("options ") + peer); };
    cb.audio_init = [](void* cls, void*, int, int, int, const char*, RaopAudioType type) -> void* {
        static_cast<Events*>(cls)->add("audio_init " + std::to_string(type));
        // The result stands in for a per-session handle. The other audio callbacks here ignore
        // that argument and use their context pointer instead.
        return cls;
    };
    cb.audio_process = [](void* cls, void*, void*, const char*, const void* data, int len, RaopAudioType) {
        auto* e = static_cast<Events*>(cls);
        {
            // The lock covers the append alone. It is released before notify_all, so a woken
            // waiter does not immediately block on a mutex still held here.
            std::lock_guard<std::mutex> lock(e->mutex);
            e->pcm.append(static_cast<const char*>(data), size_t(len));
        }
        e->changed.notify_all();
    };
    cb.audio_destroy = [](void* cls, void*, void*, const char*, RaopAudioType type) {
        static_cast<Events*>(cls)->add("audio_destroy " + std::to_string(type));
    };
    cb.audio_set_volume = [](void* cls2, void*, float v) { static_cast<Events*>(cls2)->add("volume " + std::to_string(v)); };
    cb.audio_flush = [](void* cls2, void*) { static_cast<Events*>(cls2)->add("flush"); };
    cb.audio_set_progress = [](void* cls2, void*, unsigned a, unsigned b, unsigned c) {
        static_cast<Events*>(cls2)->add("progress " + std::to_string(a) + "/" + std::to_string(b) + "/" + std::to_string(c));
    };
    cb.audio_set_coverart = [](void* cls2, void*, const void*, int n) {
        static_cast<Events*>(cls2)->add("coverart " + std::to_string(n));
    };
    return cb;
}

// A binary property list made by python's plistlib.
std::string pythonPlist(const std::string& literal) {
    // The literal sits inside a single-quoted shell argument, so it must not contain a single
    // quote. Python strings in it are therefore written with double quotes.
    return run("python3 -c 'import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps(" + literal +
               ", fmt=plistlib.FMT_BINARY))'");
}

// A binary property list read back by python's plistlib, as JSON with sorted keys.
std::string pythonJson(const std::string& plist) {
    // The plist goes through a temporary path given as an argument, which keeps binary bytes out
    // of the shell command. print adds a newline, so exact comparisons must end in one.
    const std::string path = writeTemp(plist);
    std::string out = run("python3 -c 'import plistlib,json,sys; print(json.dumps(plistlib.load(open(sys.argv[1], \"rb\")), "
                          "sort_keys=True))' " + path);
    unlink(path.c_str());
    return out;
}

// Expects a response that contains the blank line ending the headers; the 4 skips its two CRLF
// pairs.
std::string body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

std::string header(const std::string& response, const std::string& name) {
    const size_t at = response.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    // The 4 counts the leading CRLF and the colon with its space. For "CSeq" the value therefore
    // starts 8 characters after the match.
    const size_t start = at + 4 + name.size();
    return response.substr(start, response.find("\r\n", start) - start);
}

// Holds one server with its recorders. SetUp creates and configures it, start() opens the port,
// and TearDown destroys it while the recorders, being members, are still alive.
class RaopServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        callbacks = recordingCallbacks(&events);
        raop = raop_init(8, &callbacks, testKeyPem().c_str());
        ASSERT_NE(raop, nullptr);
        raop_set_log_level(raop, 8);
        raop_set_log_callback(raop, LogLines::callback, &log);
        raop_set_bind_address(raop, "127.0.0.1");
    }
    // Passing port 0 leaves the choice of port to the server, which writes the result back for
    // Client and curl() to use. A failed ASSERT here returns from start() alone; it marks the test
    // failed but does not stop its body.
    void start(const char* password = nullptr) {
        port = 0;
        ASSERT_EQ(raop_start(raop, &port, kHw, 6, password), 1);
    }
    void TearDown() override {
        // The server goes first, since destroying it can still end sessions and fire callbacks.
        // With g_events already null, those callbacks would dereference a null pointer.
        raop_destroy(raop);
        g_events = nullptr;
    }
    // Assembles one request. Each header line in extra must end with its own CRLF, because the
    // blank line is added straight after. Content-Length appears only for a non-empty body, so an
    // empty content argument means a request with no body at all.
    static std::string request(const std::string& method, const std::string& url, int cseq,
                               const std::string& extra = {}, const std::string& content = {}) {
        std::string r = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra;
        if (!content.empty()) r += "Content-Length: " + std::to_string(content.size()) + "\r\n";
        return r + "\r\n" + content;
    }
    std::string curl(const std::string& args) {
        // Needs start() to have set the port. The response headers are included in the output, and
        // the trailing echo appends curl's exit status as "exit=0", so a failed transfer can be
        // told from an odd reply.
        return run("curl -s -i --max-time 10 " + args + " rtsp://127.0.0.1:" + std::to_string(port) + "/stream; echo \"exit=$?\"");
    }

    Events events;
    LogLines log;
    raop_callbacks_t callbacks{};
    raop_t* raop = nullptr;
    unsigned short port = 0;
};

// The three audio entries are mandatory, so raop_init must return null when any one of them is
// absent. Each pass starts from a fresh copy of the full record, which leaves exactly one entry
// missing. Two of the notification entries are then removed together and must be accepted, and a
// key that is not PEM must be refused.
TEST_F(RaopServerTest, RefusesACallbackRecordWithoutTheAudioEntries) {
    for (int missing = 0; missing < 3; ++missing) {
        raop_callbacks_t cb = callbacks;
        if (missing == 0) cb.audio_init = nullptr;
        if (missing == 1) cb.audio_process = nullptr;
        if (missing == 2) cb.audio_destroy = nullptr;
        EXPECT_EQ(raop_init(4, &cb, testKeyPem().c_str()), nullptr) << missing;
    }
    raop_callbacks_t optional = callbacks;
    optional.video_setup = nullptr;
    optional.options_notice = nullptr;
    raop_t* r = raop_init(4, &optional, testKeyPem().c_str());
    EXPECT_NE(r, nullptr);
    raop_destroy(r);
    EXPECT_EQ(raop_init(4, &callbacks, "not a key"), nullptr);
}

TEST_F(RaopServerTest, AnswersOptionsExactly) {
    start();
    Client c(port);
    ASSERT_TRUE(c.send(request("OPTIONS", "*", 3)));
    EXPECT_EQ(c.readResponse(), std::string("RTSP/1.0 200 OK\r\nCSeq: 3\r\nApple-Jack-Status: connected; type=analog\r\n"
                                            "Public: ") + kPublic + "\r\n\r\n");
    EXPECT_TRUE(events.waitEvent("options 127.0.0.1"));
}

// curl's command line sends OPTIONS; the challenge answer is checked with the openssl tool.
TEST_F(RaopServerTest, CurlOptionsAndOpensslRecoversTheChallenge) {
    start();
    const std::string challenge = "chal-16-bytes-ok";
    // Sixteen bytes encode to 24 base64 characters plus the terminator, well inside the buffer.
    // None of those characters is a single quote, so the value passes through the shell quoting
    // unchanged.
    char b64[64];
    base64_encode(nullptr, b64, reinterpret_cast<const unsigned char*>(challenge.data()), 16);

    const std::string options = curl("-H 'Apple-Challenge: " + std::string(b64) + "'");
    ASSERT_NE(options.find("exit=0"), std::string::npos) << options;
    // A request that carries a challenge is answered with Apple-Response in place of the Public
    // list.
    EXPECT_EQ(header(options, "Public"), "<none>");
    EXPECT_TRUE(events.waitEvent("options 127.0.0.1"));
    const std::string response = header(options, "Apple-Response");
    // A 256-byte RSA signature is 2048 bits; at 6 bits per character that rounds up to 342.
    // Standard base64 would pad it to 344, so this length also shows that the padding is left out.
    ASSERT_EQ(response.size(), 342u);
    base64_t* nopad = base64_init(nullptr, 0, 0);
    unsigned char* sig = nullptr;
    ASSERT_EQ(base64_decode(nopad, &sig, response.data(), int(response.size())), 256);
    base64_destroy(nopad);
    const std::string sigPath = writeTemp(std::string(reinterpret_cast<char*>(sig), 256));
    std::free(sig);
    // Verify-recover undoes the signature with the key's public half and strips the padding,
    // giving back the signed message itself rather than just a yes or no.
    const std::string recovered = run("openssl pkeyutl -verifyrecover -inkey " + testKeyPath() + " -in " + sigPath);
    unlink(sigPath.c_str());
    EXPECT_EQ(recovered, challenge + std::string("\x7f\x00\x00\x01", 4) + std::string(kHw, 6) + std::string(6, '\0'));

}

#ifdef QUORVI_HAVE_LIBCURL
// Serves as both header and body sink. libcurl treats a return value other than the number of
// bytes offered as a write error and aborts the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// GET_PARAMETER, SET_PARAMETER and TEARDOWN as libcurl's RTSP client sends them, on one
// connection with its own CSeq counting.
TEST_F(RaopServerTest, LibcurlRtspRequests) {
    start();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/stream";
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    std::string headers, content;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_RTSP_STREAM_URI, url.c_str());
    curl_easy_setopt(h, CURLOPT_RTSP_SESSION_ID, "FACFCDCD");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &content);
    long code = 0;

    // With a body, so libcurl reads the reply's body too.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "volume\r\n");
    // The cast matters because curl_easy_setopt is variadic and reads a long for this option; an
    // enum would be passed as an int-sized value.
    curl_easy_setopt(h, CURLOPT_RTSP_REQUEST, long(CURL_RTSPREQ_GET_PARAMETER));
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK) << headers;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    EXPECT_EQ(code, 200);
    EXPECT_NE(headers.find("Content-Type: text/parameters"), std::string::npos) << headers;
    // "Volume 1.000000" is 6 letters, a space and 8 characters of number, which makes 15.
    EXPECT_NE(headers.find("Content-Length: 15"), std::string::npos) << headers;
    EXPECT_EQ(content, "Volume 1.000000") << headers;

    // Cleared before the next request, otherwise the searches below could match header lines left
    // over from an earlier reply.
    headers.clear();
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: text/parameters");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "volume: -10.5");
    curl_easy_setopt(h, CURLOPT_RTSP_REQUEST, long(CURL_RTSPREQ_SET_PARAMETER));
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK) << headers;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    EXPECT_EQ(code, 200);
    // No SETUP or ANNOUNCE has been sent, so there is no audio session to take the volume. The
    // request is still answered with 200 and the log is the place where the difference shows.
    EXPECT_TRUE(log.waitFor("RAOP not initialized at SET_PARAMETER"));
    // The handle keeps the list pointer rather than a copy, so it is detached before the list is
    // freed; the TEARDOWN below would otherwise use freed memory.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_slist_free_all(list);

    headers.clear();
    curl_easy_setopt(h, CURLOPT_RTSP_REQUEST, long(CURL_RTSPREQ_TEARDOWN));
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK) << headers;
    EXPECT_NE(headers.find("Connection: close"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Apple-Jack-Status: connected; type=analog"), std::string::npos) << headers;
    curl_easy_cleanup(h);
}
#endif

// The machine_name holds a NUL byte in the middle, so the SETUP must succeed with a string that C
// string handling would cut short.
TEST_F(RaopServerTest, VideoSetupRepliesWithTheMirrorPort) {
    // Bodies are made before connecting: a connection that owes its first request is timed out.
    const std::string plist = pythonPlist("{\"streams\": [{\"type\": 110, \"machine_name\": \"a\\x00b\"}]}");
    ASSERT_FALSE(plist.empty());
    start();
    Client c(port);
    ASSERT_TRUE(c.send(request("SETUP", "rtsp://127.0.0.1/1", 4, "", plist)));
    const std::string reply = c.readResponse();
    EXPECT_EQ(header(reply, "Session"), "FACFCDCD");
    EXPECT_EQ(header(reply, "Content-Type"), "<none>");
    EXPECT_EQ(pythonJson(body(reply)), "{\"streams\": [{\"dataPort\": 51030, \"type\": 110}]}\n");
    EXPECT_TRUE(events.waitEvent("video_setup 127.0.0.1"));
}

// Covers a body that is no plist, an empty stream list, a top-level array, a type given as text
// instead of a number, and an unknown type number. All of them get 200 with a Session header and
// no body, over one connection that must survive each case.
TEST_F(RaopServerTest, SetupBodiesThatAreNotStreamsGetNoBody) {
    const std::string cases[] = {"not a plist", pythonPlist("{\"streams\": []}"), pythonPlist("[1, 2]"),
                                 pythonPlist("{\"streams\": [{\"type\": \"110\"}]}"), pythonPlist("{\"streams\": [{\"type\": 7}]}")};
    start();
    Client c(port);
    int cseq = 1;
    for (const std::string& b : cases) {
        ASSERT_TRUE(c.send(request("SETUP", "rtsp://127.0.0.1/1", cseq, "", b)));
        const std::string reply = c.readResponse();
        EXPECT_EQ(reply, "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) +
                             "\r\nApple-Jack-Status: connected; type=analog\r\nSession: FACFCDCD\r\n\r\n");
        ++cseq;
    }
    // Without a body: no Session either.
    ASSERT_TRUE(c.send(request("SETUP", "rtsp://127.0.0.1/1", 9)));
    EXPECT_EQ(c.readResponse(), "RTSP/1.0 200 OK\r\nCSeq: 9\r\nApple-Jack-Status: connected; type=analog\r\n\r\n");
}

// Follows one connection through two audio sessions, a decoded stream, the parameter requests and
// the close. The number after audio_init is the session's audio type: 4 when the stream names
// audioFormat 4096, 2 when it gives no format.
TEST_F(RaopServerTest, AudioSetupStartsASessionOfTheRightKindAndDecodesItsStream) {
    const std::string microphone = pythonPlist("{\"streams\": [{\"type\": 96, \"audioFormat\": 4096}]}");
    const std::string sound = pythonPlist("{\"streams\": [{\"type\": 96}]}");
    start();
    Client c(port);
    ASSERT_TRUE(c.send(request("SETUP", "rtsp://127.0.0.1/1", 1, "", microphone)));
    const std::string first = c.readResponse();
    ASSERT_TRUE(events.waitEvent("audio_init 4"));
    const std::string json = pythonJson(body(first));
    // JSON numbers have no leading zeros, so this text can match only a port of exactly 0, which
    // nobody could send to.
    EXPECT_EQ(json.find("\"dataPort\": 0"), std::string::npos) << json;
    EXPECT_EQ(json.find("\"controlPort\": 0"), std::string::npos) << json;
    EXPECT_NE(json.find("\"type\": 96"), std::string::npos) << json;

    // A second audio SETUP replaces the session: the first ends before the next begins.
    ASSERT_TRUE(c.send(request("SETUP", "rtsp://127.0.0.1/1", 2, "", sound)));
    const std::string second = c.readResponse();
    ASSERT_TRUE(events.waitEvent("audio_init 2"));
    // Taken after "audio_init 2" has been seen, so if the order is right the snapshot already
    // holds the end of the first session.
    const auto list = events.snapshot();
    const auto destroyed = std::find(list.begin(), list.end(), "audio_destroy 4");
    ASSERT_NE(destroyed, list.end());
    EXPECT_LT(destroyed, std::find(list.begin(), list.end(), "audio_init 2"));

    // The reply's data port takes AAC-ELD made by the fdk-aac encoder and yields its tone.
    const std::string j2 = pythonJson(body(second));
    const size_t at = j2.find("\"dataPort\": ");
    ASSERT_NE(at, std::string::npos);
    // The key with its quotes, colon and space is 12 characters long; stoi then reads digits up to
    // the following comma or brace.
    const auto dataPort = static_cast<unsigned short>(std::stoi(j2.substr(at + 12)));
    const auto frames = encodeEldTone(1000.0, 30);
    ASSERT_EQ(frames.size(), 30u);
    const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(dataPort);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string p = rtpPacket(uint16_t(i), frames[i], uint32_t(i * 480));
        sendto(tx, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // One frame decodes to 480 stereo samples of 16 bits, 480 * 2 * 2 = 1920 bytes, and the
        // RTP timestamp advances by the same 480. Waiting for each frame's output before sending
        // the next keeps the order fixed: after i = 0 at least 1920 bytes are needed, after i = 29
        // at least 57600.
        ASSERT_TRUE(events.waitFor([&] { return events.pcm.size() >= (i + 1) * 1920; })) << i;
    }
    close(tx);
    std::string pcm;
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        // Leaves out the first ten frames, 19200 bytes, so the codec's start-up does not disturb
        // the frequency measurement. The remaining 20 frames hold 9600 stereo samples.
        pcm = events.pcm.substr(10 * 1920);
    }
    EXPECT_NEAR(leftFrequency(pcm), 1000.0, 20.0);

    // Parameters reach the session.
    ASSERT_TRUE(c.send(request("SET_PARAMETER", "rtsp://127.0.0.1/1", 3, "Content-Type: text/parameters\r\n", "volume: 5.0")));
    EXPECT_NE(c.readResponse().find("200 OK"), std::string::npos);
    // The request asked for 5.0 but 0 must arrive: values above the top of the range are limited
    // to 0 before the callback sees them.
    EXPECT_TRUE(events.waitEvent("volume 0.000000"));
    ASSERT_TRUE(c.send(request("SET_PARAMETER", "rtsp://127.0.0.1/1", 4, "Content-Type: text/parameters\r\n",
                               "progress: 10/20/30\r\n")));
    c.readResponse();
    EXPECT_TRUE(events.waitEvent("progress 10/20/30"));
    ASSERT_TRUE(c.send(request("SET_PARAMETER", "rtsp://127.0.0.1/1", 5, "Content-Type: image/jpeg\r\n", "JPEGDATA")));
    c.readResponse();
    EXPECT_TRUE(events.waitEvent("coverart 8"));
    ASSERT_TRUE(c.send(request("FLUSH", "rtsp://127.0.0.1/1", 6, "RTP-Info: seq=500;rtptime=1\r\n")));
    c.readResponse();
    EXPECT_TRUE(events.waitEvent("flush"));
    EXPECT_TRUE(log.contains("Flush with RTP-Info: seq=500;rtptime=1"));

    // Closing the connection ends the session.
    c.close();
    EXPECT_TRUE(events.waitEvent("audio_destroy 2"));
}

// Sends the cases one after another on a single connection with no session, so every reply must
// also leave the connection usable for the next request.
TEST_F(RaopServerTest, FixedReplies) {
    start();
    Client c(port);
    // Starts with the CRLF that ends the CSeq line and ends with the one of the status header. A
    // case with no further headers therefore adds just one more CRLF to close the header block.
    const std::string plain = "\r\nApple-Jack-Status: connected; type=analog\r\n";
    struct Case {
        std::string request;
        std::string reply;
    };
    // The /auth-setup case expects these same 33 bytes echoed back, while the 3-byte /fp-setup
    // body gets an empty 200.
    const std::string auth(33, 'A');
    const Case cases[] = {
        {request("PLAY", "rtsp://127.0.0.1/1", 1), "RTSP/1.0 200 OK\r\nCSeq: 1" + plain + "\r\n"},
        {request("PAUSE", "rtsp://127.0.0.1/1", 2), "RTSP/1.0 200 OK\r\nCSeq: 2" + plain + "\r\n"},
        {request("DESCRIBE", "rtsp://127.0.0.1/1", 3), "RTSP/1.0 200 OK\r\nCSeq: 3" + plain + "\r\n"},
        {request("RECORD", "rtsp://127.0.0.1/1", 4), "RTSP/1.0 200 OK\r\nCSeq: 4" + plain + "Audio-Latency: 3750\r\n\r\n"},
        {request("GET_PARAMETER", "rtsp://127.0.0.1/1", 5, "", "volume\r\n"),
         "RTSP/1.0 200 OK\r\nCSeq: 5" + plain + "Content-Type: text/parameters\r\nContent-Length: 15\r\n\r\nVolume 1.000000"},
        {request("POST", "/auth-setup", 6, "", auth),
         "RTSP/1.0 200 OK\r\nCSeq: 6" + plain + "Content-Length: 33\r\n\r\n" + auth},
        {request("POST", "/fp-setup", 7, "", "xyz"), "RTSP/1.0 200 OK\r\nCSeq: 7" + plain + "\r\n"},
        {request("FLUSH", "rtsp://127.0.0.1/1", 8), "RTSP/1.0 200 OK\r\nCSeq: 8" + plain + "\r\n"},
        {request("SET_PARAMETER", "rtsp://127.0.0.1/1", 9, "", "volume: 1"), "RTSP/1.0 200 OK\r\nCSeq: 9" + plain + "\r\n"},
        // A CSeq the peer chose is echoed unchanged.
        {"OPTIONS * RTSP/1.0\r\ncseq: 0042 x\r\nApple-Challenge: !!\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 0042 x" + plain + "Apple-Response: \r\n\r\n"},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(c.send(k.request));
        EXPECT_EQ(c.readResponse(), k.reply) << k.request;
    }
    EXPECT_TRUE(log.contains("RAOP not initialized at FLUSH"));
}

TEST_F(RaopServerTest, RequestWithoutCSeqGetsNoReply) {
    start();
    Client c(port);
    // Both requests go out in one write. If the first were answered, its reply would be read
    // first; seeing CSeq 2 straight away shows that it was skipped and that parsing carried on
    // with the next request.
    ASSERT_TRUE(c.send("OPTIONS * RTSP/1.0\r\n\r\n" + request("PLAY", "/x", 2)));
    EXPECT_EQ(header(c.readResponse(), "CSeq"), "2");
}

TEST_F(RaopServerTest, TeardownReportsByStreamTypeAndCloses) {
    start();
    struct Case {
        std::string body;
        std::string event;  // empty: none expected
    };
    const Case cases[] = {
        {pythonPlist("{\"streams\": [{\"type\": 119}]}"), "teardown 127.0.0.1 cls"},
        {pythonPlist("{\"streams\": [{\"type\": 110}]}"), "video_close 127.0.0.1"},
        {"", ""},
    };
    for (const Case& k : cases) {
        // Every TEARDOWN closes its connection, so each case needs a client of its own. The bodies
        // were built earlier, which keeps Python's start-up time out of the life of the
        // connection.
        Client c(port);
        ASSERT_TRUE(c.send(request("TEARDOWN", "rtsp://127.0.0.1/1", 1, "", k.body)));
        const std::string reply = c.readResponse();
        EXPECT_EQ(header(reply, "Connection"), "close");
        EXPECT_TRUE(c.waitClosed());
        if (!k.event.empty()) {
            EXPECT_TRUE(events.waitEvent(k.event));
        }
    }
    const auto list = events.snapshot();
    // Counting catches what waitEvent cannot: a duplicate report, or an extra one caused by the
    // last case, whose TEARDOWN has no body and must report nothing.
    EXPECT_EQ(std::count(list.begin(), list.end(), "teardown 127.0.0.1 cls"), 1);
    EXPECT_EQ(std::count(list.begin(), list.end(), "video_close 127.0.0.1"), 1);
}

// Encrypts a 16-byte AES key with RSA-OAEP the way a sender would and puts it in the SDP with an
// IV. The logged key length of 16 shows that the decryption worked, since the encrypted form is
// 256 bytes long.
TEST_F(RaopServerTest, AnnounceDecryptsTheKeyAndMakesAnUnstartedSession) {
    start();
    const std::string aesKey(16, '\x42');
    const std::string keyIn = writeTemp(aesKey);
    const std::string encrypted = run("openssl pkeyutl -encrypt -inkey " + testKeyPath() +
                                      " -pkeyopt rsa_padding_mode:oaep -in " + keyIn);
    unlink(keyIn.c_str());
    ASSERT_EQ(encrypted.size(), 256u);
    char b64key[400], b64iv[32];
    base64_encode(nullptr, b64key, reinterpret_cast<const unsigned char*>(encrypted.data()), 256);
    base64_encode(nullptr, b64iv, reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16);
    const std::string sdp = std::string("v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 mpeg4-generic/44100/2\r\n") +
                            "a=rsaaeskey:" + b64key + "\r\na=aesiv:" + b64iv + "\r\n";
    Client c(port);
    ASSERT_TRUE(c.send(request("ANNOUNCE", "rtsp://127.0.0.1/1", 1, "Content-Type: application/sdp\r\n", sdp)));
    EXPECT_EQ(header(c.readResponse(), "CSeq"), "1");
    EXPECT_TRUE(log.waitFor("aeskeylen: 16"));
    EXPECT_TRUE(log.contains("aesivlen: 16"));
    EXPECT_TRUE(log.contains("rtpmap: 96 mpeg4-generic/44100/2"));
    // The session exists but was never started: parameters reach it, nothing is delivered.
    ASSERT_TRUE(c.send(request("SET_PARAMETER", "rtsp://127.0.0.1/1", 2, "Content-Type: text/parameters\r\n", "volume: -3")));
    c.readResponse();
    // The absence of this line is the proof that a session exists, because SET_PARAMETER logs it
    // when there is none.
    EXPECT_FALSE(log.contains("RAOP not initialized at SET_PARAMETER"));
    EXPECT_FALSE(events.contains("audio_init 2"));
}

TEST_F(RaopServerTest, PasswordAsksForDigestExceptForOptions) {
    start("secret");
    Client c(port);
    ASSERT_TRUE(c.send(request("OPTIONS", "*", 1)));
    EXPECT_NE(c.readResponse().find("200 OK"), std::string::npos);
    ASSERT_TRUE(c.send(request("RECORD", "rtsp://127.0.0.1/1", 2)));
    const std::string refused = c.readResponse();
    EXPECT_NE(refused.find("RTSP/1.0 401 Unauthorized"), std::string::npos);
    const std::string wwwAuth = header(refused, "WWW-Authenticate");
    const size_t n = wwwAuth.find("nonce=\"");
    ASSERT_NE(n, std::string::npos) << wwwAuth;
    // Skips the 7 characters of the nonce key, its equals sign and opening quote, then takes the
    // 32 characters of the nonce.
    const std::string nonce = wwwAuth.substr(n + 7, 32);
    char response[33];
    // The digest covers the method and URI, so both must be the same as in the request sent below;
    // a digest made for RECORD would not fit another method. The buffer holds 32 hex digits and
    // the terminator.
    digest_get_response("user", "airplay", "secret", nonce.c_str(), "RECORD", "rtsp://127.0.0.1/1", response);
    const std::string authorization = "Authorization: Digest username=\"user\", realm=\"airplay\", nonce=\"" + nonce +
                                      "\", uri=\"rtsp://127.0.0.1/1\", response=\"" + response + "\"\r\n";
    ASSERT_TRUE(c.send(request("RECORD", "rtsp://127.0.0.1/1", 3, authorization)));
    EXPECT_EQ(header(c.readResponse(), "Audio-Latency"), "3750");
    unsigned short p2 = 0;
    // Bad arguments must be reported as -1: first a hardware address length of 7 instead of 6,
    // then a password of 65 characters.
    EXPECT_EQ(raop_start(raop, &p2, kHw, 7, nullptr), -1);
    EXPECT_EQ(raop_start(raop, &p2, kHw, 6, std::string(65, 'p').c_str()), -1);
}

// Calls the connection hooks directly with raw address bytes, local first and peer second, so no
// socket is needed and addresses that are not on this machine can be tried. A null result means
// refused; a connection that is returned must be given back to raop_conn_destroy.
TEST_F(RaopServerTest, OnlyTheCurrentReceiverAndThisMachineMayConnect) {
    const unsigned char local[4] = {10, 0, 0, 1};
    const unsigned char stranger[4] = {10, 0, 0, 9};
    const unsigned char loopback[4] = {127, 0, 0, 5};
    EXPECT_EQ(raop_conn_init(raop, local, 4, stranger, 4), nullptr);
    EXPECT_EQ(raop_conn_init(raop, local, 4, stranger, 4), nullptr);
    int refusals = 0;
    for (const auto& l : log.lines) refusals += l.second == "Raop refused connection from 10.0.0.9";
    // Two refusals in a row from one address leave a single log line.
    EXPECT_EQ(refusals, 1);

    void* own = raop_conn_init(raop, local, 4, loopback, 4);
    EXPECT_NE(own, nullptr);
    raop_conn_destroy(own);

    raop_set_allowed_peer(raop, "10.0.0.9");
    void* receiver = raop_conn_init(raop, local, 4, stranger, 4);
    EXPECT_NE(receiver, nullptr);
    raop_conn_destroy(receiver);
    // Clearing the allowed peer must take effect at once: the address accepted a moment ago is
    // refused again.
    raop_set_allowed_peer(raop, nullptr);
    EXPECT_EQ(raop_conn_init(raop, local, 4, stranger, 4), nullptr);
    // Text that is not a plain dotted address allows nobody.
    for (const char* odd : {"10.0.0.9x", "266.0.0.9", "10.0.9"}) {
        raop_set_allowed_peer(raop, odd);
        EXPECT_EQ(raop_conn_init(raop, local, 4, stranger, 4), nullptr) << odd;
    }
}

// Loopback peers, however many loopback addresses they use, hold only one peer's share of the
// slots: the receiver is answered with every slot it could take held by loopback peers.
TEST_F(RaopServerTest, ThisMachineLeavesTheReceiverServed) {
    // The server from SetUp was made for 8 connections, so it is replaced by one with the full
    // number. TearDown destroys whichever server the member points to.
    raop_destroy(raop);
    raop = raop_init(AIRPLAY_RTSP_MAX_CONNECTIONS, &callbacks, testKeyPem().c_str());
    ASSERT_NE(raop, nullptr);
    raop_set_log_callback(raop, LogLines::callback, &log);
    raop_set_bind_address(raop, "127.0.0.1");
    raop_set_allowed_peer(raop, "127.0.0.9");
    start();
    // Keeps every client open until the end of the test; a client destroyed inside the loop would
    // give its slot back and the limit would never be reached.
    std::vector<std::unique_ptr<Client>> local;
    int served = 0;
    for (int i = 0; i < AIRPLAY_RTSP_MAX_CONNECTIONS; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i % 6);
        local.push_back(std::make_unique<Client>(port, "127.0.0.1", 0, from.c_str()));
        local.back()->send(request("OPTIONS", "*", 1));
        // Answered, or closed at once.
        served += !local.back()->readResponse().empty();
    }
    EXPECT_EQ(served, HTTPD_MAX_CONNECTIONS_PER_ADDRESS);
    Client receiver(port, "127.0.0.1", 0, "127.0.0.9");
    ASSERT_TRUE(receiver.send(request("OPTIONS", "*", 7)));
    EXPECT_NE(receiver.readResponse().find("RTSP/1.0 200 OK\r\nCSeq: 7\r\n"), std::string::npos);
}

// Strangers are refused before anything is logged about them ("Local:", "Remote:", the accept),
// and their refusals keep to a line budget per address however the addresses take turns.
TEST_F(RaopServerTest, StrangersAreRefusedBeforeAnythingIsLoggedWithinALineBudget) {
    constexpr int kStrangers = 38;
    // Two rounds more than the burst, so each address makes more attempts than one interval's
    // budget lets through to the log.
    constexpr int kRounds = LOG_LIMIT_BURST + 2;
    std::vector<std::string> addresses = airplaytest::strangerAddresses(kStrangers);
    // Added after the strangers, so the loops up to kStrangers never connect from it.
    addresses.push_back("10.200.1.1");  // the server's
    const auto began = std::chrono::steady_clock::now();
    const bool ran = airplaytest::inPrivateNetwork(addresses, [&] {
        raop_set_bind_address(raop, "10.200.1.1");
        // The server is started inside the private network, because that is where the address it
        // binds to exists.
        start();
        // Rounds are the outer loop, so the addresses alternate and no address makes two attempts
        // in a row. A limiter that remembered just the latest address would let far too many lines
        // through.
        for (int round = 0; round < kRounds; ++round)
            for (int i = 0; i < kStrangers; ++i) {
                Client stranger(port, "10.200.1.1", 0, addresses[size_t(i)].c_str());
                EXPECT_TRUE(stranger.waitClosed());
            }
        raop_stop(raop);
    });
    if (!ran) GTEST_SKIP() << "no network namespace of our own here";
    // Each interval of the budget lets LOG_LIMIT_BURST lines through per address.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // The division rounds down and the 1 adds the interval already begun: a run lasting 2.5
    // intervals allows 3 bursts. The time also includes setting up the network, so the bound errs
    // on the generous side.
    const size_t allowed = size_t(LOG_LIMIT_BURST) * size_t(1 + took.count() / LOG_LIMIT_INTERVAL_MS);
    std::lock_guard<std::mutex> lock(log.mutex);
    for (int i = 0; i < kStrangers; ++i) {
        size_t refusals = 0;
        for (const auto& l : log.lines) refusals += l.second == "Raop refused connection from " + addresses[size_t(i)];
        EXPECT_GE(refusals, 1u) << addresses[size_t(i)];
        EXPECT_LE(refusals, allowed) << addresses[size_t(i)];
    }
    for (const auto& l : log.lines) {
        // A reverse search limited to position 0 returns 0 only when the line begins with the
        // prefix, so these three checks reject lines by their start and not by text further in.
        EXPECT_NE(l.second.rfind("Local:", 0), 0u) << l.second;
        EXPECT_NE(l.second.rfind("Remote:", 0), 0u) << l.second;
        EXPECT_NE(l.second.rfind("Raop Accepted", 0), 0u) << l.second;
    }
}

}  // namespace
