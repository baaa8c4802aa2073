// The file-share server against libcurl on loopback: what is served, to whom, and what is not.
#include "support/SharedFileHttpServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct CurlAnswer {
    long status = 0;
    std::string body;
    std::string headers;
    CURLcode code = CURLE_OK;
};

// libcurl delivers an answer in pieces, hence the append; returning anything but size * n would
// make it abort the transfer. Body and headers share this callback, and out decides which string
// grows.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One request as curl sends it; path goes on the wire as written (no normalising).
CurlAnswer fetch(quint16 port, const std::string& path, const std::string& method = "GET", const std::string& range = {},
                 const char* fromAddress = "127.0.0.1") {
    CurlAnswer a;
    CURL* c = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Without this curl collapses "/../" before sending, and the dot-dot rows would never reach
    // the server as written.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_INTERFACE, fromAddress);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
    // With "HEAD" as a mere custom verb curl would wait for the body that Content-Length
    // announces.
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (method != "GET" && method != "HEAD") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    a.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_cleanup(c);
    return a;
}

// A connection attempt from a chosen loopback address, left as it is: nothing is sent.
class Attempt {
public:
    // The socket is non-blocking, so connect returns while the kernel carries on with the
    // handshake; established reads the outcome later. The local port stays 0, which lets the
    // kernel pick one.
    Attempt(quint16 port, const char* from) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ~Attempt() { ::close(fd_); }
    // The object owns its descriptor; a copy would close the same number twice.
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    // Whether the server's side completed the handshake within waitMs. On loopback a handshake
    // that is let through completes at once; a dropped one never does.
    bool established(int waitMs) const {
        // POLLOUT is reported once a pending connect has either succeeded or failed, so SO_ERROR
        // still has to tell the two apart. A waitMs of 0 only looks at the present state.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, waitMs) != 1) return false;
        int err = 0;
        socklen_t len = sizeof err;
        return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }

private:
    int fd_ = -1;
};

// Gives each test its own folder and a running server that already shares "a b.pdf" with
// 127.0.0.1. Tests then replace the grant, or the file beneath it.
class SharedFileHttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The machine's folders: a startup volume "Disk" with a shared file and its neighbours.
        ASSERT_TRUE(QDir().mkpath(dir.filePath("disk/Users/me")));
        // Twenty bytes that show their own offset: '2' sits at 2 and 'a' at 10, so "15-" must give
        // "fghij".
        content = "0123456789abcdefghij";
        writeFile("disk/Users/me/a b.pdf", content);
        writeFile("disk/Users/me/other.pdf", "not shared");
        writeFile("secret.txt", "outside");
        ASSERT_TRUE(QFile::link(dir.filePath("secret.txt"), dir.filePath("disk/Users/me/link.pdf")));

        SharedFileHttpServer::Options o;
        o.bindAddress = "127.0.0.1";
        // Port 0 lets the system choose a free port, which the tests read from server->port().
        o.port = 0;
        server = std::make_unique<SharedFileHttpServer>(o);
        ASSERT_FALSE(server->start().has_value());
        SharedFileGrant g;
        g.peerAddress = "127.0.0.1";
        // urlPath is percent-encoded as in a request, while localFile is the plain path on disk.
        g.urlPath = "/Disk/Users/me/a%20b.pdf";
        g.localFile = dir.filePath("disk/Users/me/a b.pdf");
        g.mimeType = "application/pdf";
        server->setGrant(g);
    }
    // WriteOnly truncates, so writing to an existing path replaces its content. A failed assertion
    // returns from this helper only, not from its caller.
    void writeFile(const QString& rel, const QByteArray& bytes) {
        QFile f(dir.filePath(rel));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // Members are destroyed in reverse order, so the server goes before the folder it serves from.
    QTemporaryDir dir;
    QByteArray content;
    std::unique_ptr<SharedFileHttpServer> server;
};

TEST_F(SharedFileHttpServerTest, CurlTable) {
    const std::string shared = "/Disk/Users/me/a%20b.pdf";
    struct Row {
        const char* name;
        std::string path;
        std::string method;
        std::string range;
        long status;
        std::string body;  // checked when not "-"
    };
    // "/Disk/Users/me/../../../../secret.txt" goes down three levels and up four, hence 403; a
    // path that stays below the root but is not the shared one gets 404. "%252e" decodes to "%2e"
    // and then to a dot. The last offset is 19, so "20-" is already past the end.
    const Row rows[] = {
        {"whole file", shared, "GET", "", 200, content.toStdString()},
        {"with a query", shared + "?x=1", "GET", "", 200, content.toStdString()},
        {"head", shared, "HEAD", "", 200, ""},
        {"range", shared, "GET", "2-5", 206, "2345"},
        {"open range", shared, "GET", "15-", 206, "fghij"},
        {"suffix range", shared, "GET", "-3", 206, "hij"},
        {"range past the end", shared, "GET", "20-", 416, ""},
        {"reversed range", shared, "GET", "9-3", 416, "-"},
        {"delete", shared, "DELETE", "", 405, "-"},
        {"a neighbour", "/Disk/Users/me/other.pdf", "GET", "", 404, ""},
        {"the root", "/", "GET", "", 404, ""},
        {"dot dot", "/../secret.txt", "GET", "", 403, ""},
        {"dot dot inside", "/Disk/Users/me/../../../../secret.txt", "GET", "", 403, ""},
        {"encoded dot dot", "/%2e%2e/%2e%2e/secret.txt", "GET", "", 403, ""},
        {"double encoded dot dot", "/%252e%252e/%252e%252e/secret.txt", "GET", "", 403, ""},
        {"dot dot back to the file", "/Disk/Users/x/../me/a%20b.pdf", "GET", "", 200, content.toStdString()},
        {"a symbolic link out", "/Disk/Users/me/link.pdf", "GET", "", 404, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const CurlAnswer a = fetch(server->port(), r.path, r.method, r.range);
        ASSERT_EQ(a.code, CURLE_OK) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, r.status);
        if (r.body != "-") {
            EXPECT_EQ(a.body, r.body);
        }
        // "outside" is the content of secret.txt; this also covers the rows whose body is not
        // compared.
        EXPECT_EQ(a.body.find("outside"), std::string::npos);
    }
    const CurlAnswer head = fetch(server->port(), shared, "HEAD");
    EXPECT_NE(head.headers.find("Content-Length: 20"), std::string::npos) << head.headers;
    EXPECT_NE(head.headers.find("Accept-Ranges: bytes"), std::string::npos) << head.headers;
    const CurlAnswer range = fetch(server->port(), shared, "GET", "2-5");
    EXPECT_NE(range.headers.find("Content-Range: bytes 2-5/20"), std::string::npos) << range.headers;
    // When no part of the range exists, "*" stands in place of the offsets and the full size
    // follows.
    const CurlAnswer past = fetch(server->port(), shared, "GET", "20-");
    EXPECT_NE(past.headers.find("Content-Range: bytes */20"), std::string::npos) << past.headers;
}

TEST_F(SharedFileHttpServerTest, OnlyTheReceiverWhileSharing) {
    const std::string shared = "/Disk/Users/me/a%20b.pdf";
    // Another machine (a client bound to 127.0.0.2) does not get a connection at all.
    const Attempt other(server->port(), "127.0.0.2");
    // Made after the other attempt, so by the time it is answered the server has had its chance at
    // both, and a wait of 0 is enough below.
    EXPECT_EQ(fetch(server->port(), shared, "GET", "", "127.0.0.1").status, 200);
    EXPECT_FALSE(other.established(0));

    // A file replaced by a link since it was chosen is not followed.
    ASSERT_TRUE(QFile::remove(dir.filePath("disk/Users/me/a b.pdf")));
    // The link sits at the very path the grant names and the grant is not renewed, so the refusal
    // has to come from a look at the file at request time.
    ASSERT_TRUE(QFile::link(dir.filePath("secret.txt"), dir.filePath("disk/Users/me/a b.pdf")));
    const CurlAnswer swapped = fetch(server->port(), shared);
    EXPECT_EQ(swapped.status, 404);
    EXPECT_EQ(swapped.body.find("outside"), std::string::npos);

    // Disconnected: nothing at all, not even a connection for the former receiver.
    const Attempt before(server->port(), "127.0.0.1");
    // The control for the next check: this address gets through while the grant stands, so its
    // later failure comes from the grant's removal.
    EXPECT_TRUE(before.established(5000));
    server->setGrant(std::nullopt);
    const Attempt after(server->port(), "127.0.0.1");
    EXPECT_FALSE(after.established(200));
}

// Strangers' connections are dropped before they are accepted: however many wait half open,
// the receiver's requests are answered at once.
TEST_F(SharedFileHttpServerTest, StrangersCannotHoldTheWorkers) {
    // An Attempt can be neither copied nor moved, hence the pointers. The vector keeps all 64
    // sockets open until the test ends.
    std::vector<std::unique_ptr<Attempt>> strangers;
    for (int i = 0; i < 64; ++i) strangers.push_back(std::make_unique<Attempt>(server->port(), "127.0.0.2"));
    for (int i = 0; i < 3; ++i) {
        const CurlAnswer a = fetch(server->port(), "/Disk/Users/me/a%20b.pdf");
        EXPECT_EQ(a.status, 200) << a.code;
        EXPECT_EQ(a.body, content.toStdString());
    }
    for (const auto& s : strangers) EXPECT_FALSE(s->established(0));
}

TEST_F(SharedFileHttpServerTest, SafeModeAsksForTheSharedPathInTheUri) {
    // Starting from the current grant keeps the address, path and file, so the flag is the only
    // change.
    SharedFileGrant g = *server->grant();
    g.requireUriContainsPath = true;
    server->setGrant(g);
    // CurlTable gets 404 for this same neighbour without the flag; 400 shows that the added path
    // check answered.
    EXPECT_EQ(fetch(server->port(), "/Disk/Users/me/other.pdf").status, 400);
    EXPECT_EQ(fetch(server->port(), "/Disk/Users/me/a%20b.pdf").status, 200);

    // Nothing chosen yet: the empty path is in every URI text, and allows nothing.
    g.urlPath.clear();
    server->setGrant(g);
    EXPECT_EQ(fetch(server->port(), "/Disk/Users/me/a%20b.pdf").status, 400);
    EXPECT_EQ(fetch(server->port(), "/").status, 400);
}

TEST_F(SharedFileHttpServerTest, AFileLargerThanAPieceStreamsWhole) {
    // The size is 3145745 bytes, so the end falls on no round boundary. The values repeat every
    // 251 bytes, out of step with power-of-two pieces, so a lost or doubled piece changes the
    // content.
    QByteArray big(3 * 1024 * 1024 + 17, '\0');
    for (qsizetype i = 0; i < big.size(); ++i) big[i] = char((i * 131) % 251);
    // The grant from SetUp is untouched, so the answer has to follow the file's size at request
    // time.
    writeFile("disk/Users/me/a b.pdf", big);
    const CurlAnswer whole = fetch(server->port(), "/Disk/Users/me/a%20b.pdf");
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == big.toStdString());
    // 1048570 is six bytes short of 1 MiB, so the range starts just before that boundary and runs
    // for 2097175 bytes.
    const CurlAnswer tail = fetch(server->port(), "/Disk/Users/me/a%20b.pdf", "GET", "1048570-");
    EXPECT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.body == big.mid(1048570).toStdString());
}

TEST(SharedFilePathForURI, StaysBelowTheRoot) {
    struct Row {
        const char* uri;
        const char* full;  // null: refused
    };
    // Escapes are decoded twice: "%2520" becomes "%20" and then a space. "/../Volumes2/x" resolves
    // to "/Volumes2/x", which begins with the text "/Volumes" but lies beside that folder, so
    // comparing prefixes without a separator would let it through.
    const Row rows[] = {
        {"/Stick/a.pdf", "/Volumes/Stick/a.pdf"},
        {"/Macintosh%20HD/Users/me/a%2520b.pdf", "/Volumes/Macintosh HD/Users/me/a b.pdf"},
        {"/Stick/a.pdf?download=1", "/Volumes/Stick/a.pdf"},
        {"/Stick/./x/../a.pdf", "/Volumes/Stick/a.pdf"},
        {"/", "/Volumes/"},
        {"/..", nullptr},
        {"/../etc/passwd", nullptr},
        {"/%2e%2e/etc/passwd", nullptr},
        {"/%252e%252e/etc/passwd", nullptr},
        {"/../Volumes2/x", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.uri);
        const std::optional<QString> full = SharedFileHttpServer::sharedFilePathForURI("/Volumes", r.uri);
        if (r.full) {
            ASSERT_TRUE(full.has_value());
            EXPECT_EQ(full->toStdString(), r.full);
        } else {
            // The message is evaluated only when the check fails, which is when full holds a value
            // to read.
            EXPECT_FALSE(full.has_value()) << full->toStdString();
        }
    }
    // The root has to be non-empty and absolute; otherwise even a plain "/a" is refused.
    EXPECT_FALSE(SharedFileHttpServer::sharedFilePathForURI("", "/a").has_value());
    EXPECT_FALSE(SharedFileHttpServer::sharedFilePathForURI("relative", "/a").has_value());
}

}  // namespace
