/*
 * Runs the update server, with a UDP socket that answers probe datagrams and a TCP listener whose
 * connections each have their own codec, frame reader and output buffer. Open creates both sockets
 * and must succeed before Run, which calls Poll until stop is set. Each Poll pass answers probes,
 * accepts connections, reads whole messages into Handle, flushes queued frames and drops
 * connections idle past kIdleSeconds. Handle answers keep-alives and checks logins against the
 * user list. It sends the file set only to a connection whose latest login succeeded.
 */
#include "tools/kestrel-update-server/update_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/text_codec.h"
#include "kestrel/project/xml_text.h"
#include "kestrel/update/at_datagram.h"
#include "kestrel/update/at_messages.h"

namespace kestrel::updsrv {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// out holds encoded frames not yet sent and out_at counts the bytes of out already written.
// last_rx is when the last whole message arrived, and it drives the idle close.
struct CUpdateServer::Connection {
    explicit Connection(const ATKeys& keys) : codec(keys), reader(codec) {}
    platform::UniqueFd fd;
    std::string peer;
    CATCodec codec;
    CATFrameReader reader;
    std::vector<uint8_t> out;
    size_t out_at = 0;
    bool logged_in = false;
    Clock::time_point last_rx = Clock::now();
};

namespace {

constexpr size_t kReadSize = 64 * 1024;
// Result code put into a refused login answer; a successful login answer carries 0.
constexpr int kLoginRefused = -1;

std::string PeerText(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// The login answer's settings: an XML document whose root carries the web address.
std::string SettingsText(const std::string& web_address) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("update");
    SetXmlText(root, "ulr_def", web_address);
    std::string gbk;
    WriteGbkXml(doc, kGbkDeclaration, gbk);
    return gbk;
}

// Reads back the port actually bound, which is the one the system picked when the configured port
// was 0; gives 0 if it cannot be read.
uint16_t BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// A socket of `type` bound to bind:port, non-blocking.
int BindSocket(int type, const std::string& bind, uint16_t port, platform::UniqueFd& fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Fails with -1 when bind is not a dotted IPv4 address.
    if (inet_pton(AF_INET, bind.c_str(), &a.sin_addr) != 1) return -1;
    fd.Reset(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return -1;
    const int one = 1;
    // SO_REUSEADDR lets a restarted server bind the same port again while old connections are
    // still in TIME_WAIT.
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return -1;
    return 0;
}

}  // namespace

// Takes regular files whose names pass IsSafeUpdateFileName and don't start with a dot, and
// converts each name from UTF-8 to GBK. Any name that cannot be converted, or any file that cannot
// be read, fails the whole set. Sorting by GBK name gives the same order whatever order the
// directory lists them in.
bool ReadFileSetDir(const std::string& dir, std::vector<ATFile>& files) {
    files.clear();
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.front() == '.' || !IsSafeUpdateFileName(name) || !e.is_regular_file(ec)) continue;
        ATFile f;
        if (!Utf8ToGbk(name, f.name) || ReadWholeFile(e.path().string(), f.bytes) != 0)
            return false;
        files.push_back(std::move(f));
    }
    // ec can come from opening the folder or from a failed file type check, and either one fails
    // the read.
    if (ec) return false;
    std::sort(files.begin(), files.end(),
              [](const ATFile& a, const ATFile& b) { return a.name < b.name; });
    return true;
}

CUpdateServer::CUpdateServer(ServerConfig config, CUserList users)
    : config_(std::move(config)), users_(std::move(users)) {}

CUpdateServer::~CUpdateServer() = default;

void CUpdateServer::Say(const std::string& line) {
    if (log_) log_(line);
}

// Returns -1 if either socket cannot be created or bound, or if the listener cannot listen; port_
// and probe_port_ are filled only on success.
int CUpdateServer::Open() {
    if (BindSocket(SOCK_STREAM, config_.bind, config_.port, listener_) != 0 ||
        ::listen(listener_.Get(), 16) != 0)
        return -1;
    if (BindSocket(SOCK_DGRAM, config_.bind, config_.probe_port, udp_) != 0) return -1;
    port_ = BoundPort(listener_.Get());
    probe_port_ = BoundPort(udp_.Get());
    return 0;
}

void CUpdateServer::Run(const std::atomic<bool>& stop) {
    while (!stop.load()) Poll(100);
}

void CUpdateServer::Poll(int timeout_ms) {
    std::vector<pollfd> fds;
    // Index 0 is the UDP socket, 1 the listener and i+2 the i-th connection. POLLOUT is asked for
    // only while output is pending, so a connection with nothing to send does not wake poll on
    // every pass.
    fds.push_back({udp_.Get(), POLLIN, 0});
    fds.push_back({listener_.Get(), POLLIN, 0});
    for (const auto& c : conns_) {
        const short events = c->out_at < c->out.size() ? (POLLIN | POLLOUT) : POLLIN;
        fds.push_back({c->fd.Get(), events, 0});
    }
    // On a poll error the pass ends at once, and the idle check is skipped too.
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) return;
    if (fds[0].revents != 0) AnswerProbes();
    if (fds[1].revents != 0) Accept();
    const Clock::time_point now = Clock::now();
    // Connections accepted in this pass have no entry in `fds` yet.
    const size_t polled = fds.size() - 2;
    // After an erase, i stays put so the connection shifted into its slot is examined next.
    // Connections appended by Accept lie past polled and get only the idle check, which their
    // fresh last_rx passes.
    for (size_t i = 0; i < conns_.size();) {
        Connection& c = *conns_[i];
        bool keep = true;
        if (i < polled) {
            const short rev = fds[i + 2].revents;
            // Reading comes before flushing, so answers Handle queued in this pass go out in the
            // same pass.
            if ((rev & (POLLIN | POLLHUP | POLLERR)) != 0) keep = ReadFrom(c);
            if (keep) keep = Flush(c);
        }
        if (keep && now - c.last_rx > std::chrono::seconds(kIdleSeconds)) {
            Say(c.peer + " idle, closed");
            keep = false;
        }
        if (!keep) {
            ++closed;
            conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
}

// Drains every waiting datagram until the non-blocking recvfrom fails. Invalid datagrams are
// neither counted nor answered. Valid ones count as probes even when answering is turned off.
void CUpdateServer::AnswerProbes() {
    uint8_t buf[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(udp_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        if (!IsValidATDatagram(buf, static_cast<size_t>(n))) continue;
        ++probes;
        if (!config_.answer_probes) continue;
        const std::vector<uint8_t> answer = EncodeATDatagram(0, nullptr, 0, true);
        ::sendto(udp_.Get(), answer.data(), answer.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&from), len);
    }
}

void CUpdateServer::Accept() {
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int fd = ::accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&from), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        ++accepted;
        // Beyond kMaxConnections a connection is still counted in accepted but is closed at once.
        if (conns_.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>(config_.keys);
        c->fd.Reset(fd);
        c->peer = PeerText(from);
        Say(c->peer + " connected");
        conns_.push_back(std::move(c));
    }
}

// Reads until the socket would block, so one readable event drains everything. A zero-length read
// or a hard error marks the peer closed, but messages already framed are still handled before the
// close is reported.
bool CUpdateServer::ReadFrom(Connection& c) {
    std::vector<uint8_t> buf(kReadSize);
    std::vector<ATMessage> messages;
    bool open = true;
    for (;;) {
        const ssize_t n = ::recv(c.fd.Get(), buf.data(), buf.size(), 0);
        if (n > 0) {
            c.reader.Feed(buf.data(), static_cast<size_t>(n), messages);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        open = false;
        break;
    }
    // Only complete messages refresh last_rx, so a peer that sends partial frames still reaches
    // the idle limit.
    if (!messages.empty()) c.last_rx = Clock::now();
    for (const ATMessage& m : messages) Handle(c, m);
    if (!open) Say(c.peer + " closed by the client");
    return open;
}

// A partial send advances out_at and returns true, so the next Poll asks for POLLOUT. False means
// the connection failed. Once everything is sent the buffer is emptied.
bool CUpdateServer::Flush(Connection& c) {
    while (c.out_at < c.out.size()) {
        const ssize_t n =
            ::send(c.fd.Get(), c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_at += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    c.out.clear();
    c.out_at = 0;
    return true;
}

void CUpdateServer::Queue(Connection& c, uint16_t type, uint16_t flags,
                          const std::vector<uint8_t>& payload) {
    const std::vector<uint8_t> frame = c.codec.Encode(type, flags, payload.data(), payload.size());
    // The codec gives an empty frame for a message too large for one frame. That message is
    // dropped and the connection stays open.
    if (frame.empty()) {
        Say(c.peer + ": message type " + std::to_string(type) + " is too large for one frame");
        return;
    }
    c.out.insert(c.out.end(), frame.begin(), frame.end());
}

void CUpdateServer::Handle(Connection& c, const ATMessage& m) {
    switch (m.type) {
        case kATKeepAlive: {
            ++keep_alives;
            Queue(c, kATKeepAliveAnswer, 0, {0, 0, 0, 0});
            break;
        }
        case kATLogin: {
            ATLoginRecord r;
            ATLoginAnswer a;
            // A record that fails to decode counts as a refusal. Names and passwords arrive in GBK
            // and are converted before the check.
            const bool ok =
                DecodeLoginRecord(m.payload.data(), m.payload.size(), r) == DecodeStatus::kOk &&
                users_.Check(FromGbk(r.user), FromGbk(r.password));
            // Every login attempt overwrites logged_in, so a failed login later on the same
            // connection withdraws access to the file set.
            c.logged_in = ok;
            if (ok) {
                ++logins;
                a.result = 0;
                a.message = "ok";
                a.version = config_.version;
                a.settings = SettingsText(config_.web_address);
                Say(c.peer + " logged in as " + FromGbk(r.user));
            } else {
                ++refused;
                a.result = kLoginRefused;
                a.message = ToGbk("登录失败");
                Say(c.peer + " login refused");
            }
            Queue(c, kATLoginAnswer, kATCompressed | kATEncrypted, EncodeLoginAnswer(a));
            break;
        }
        case kATFileSet: {
            // A file-set request before a successful login gets no answer at all.
            if (!c.logged_in) {
                Say(c.peer + " asked for the files without logging in");
                break;
            }
            std::vector<ATFile> files;
            // The folder is read again for every request, so changed files are served as they now
            // are. If it cannot be read, the client gets nothing.
            if (!ReadFileSetDir(config_.files_dir, files)) {
                Say("cannot read " + config_.files_dir);
                break;
            }
            ++downloads;
            // The file set is compressed but not encrypted, unlike the login answer.
            Queue(c, kATFileSet, kATCompressed, EncodeFileSet(files));
            Say(c.peer + " gets " + std::to_string(files.size()) + " files");
            break;
        }
        default:
            break;
    }
}

}  // namespace kestrel::updsrv
