// The gateway's update client against the update server over 127.0.0.1. Time moves only by the
// manual clock; the client's thread step and window timer are driven by hand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/atomic_file.h"
#include "common/platform/unique_fd.h"
#include "common/tests/test_support.h"
#include "kestrel/core/main_loop.h"
#include "kestrel/core/messages.h"
#include "kestrel/core/sys_clock.h"
#include "kestrel/update/at_frame_reader.h"
#include "kestrel/update/at_link_names.h"
#include "kestrel/update/at_link_wnd.h"
#include "tools/kestrel-update-server/update_server.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

ATKeys Keys() {
    ATKeys k;
    MakeATKeys("mq4471.fernbox.k", "4b3f9a1c7e52d8064fa1b7c93e6d2058", "23,151,7,88,200,61,132,19",
               k);
    return k;
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The server on its own thread, as a site runs it.
class ServerThread {
  public:
    ServerThread(updsrv::ServerConfig config, const std::string& user, const std::string& pw,
                 uint16_t port = 0, uint16_t probe_port = 0)
        : server_(Config(std::move(config), port, probe_port), Users(user, pw)) {
        EXPECT_EQ(server_.Open(), 0);
        thread_ = std::thread([this] { server_.Run(stop_); });
    }
    ~ServerThread() {
        stop_ = true;
        thread_.join();
    }
    updsrv::CUpdateServer& operator*() { return server_; }
    updsrv::CUpdateServer* operator->() { return &server_; }

  private:
    static updsrv::ServerConfig Config(updsrv::ServerConfig c, uint16_t port, uint16_t probe_port) {
        c.port = port;
        c.probe_port = probe_port;
        c.keys = Keys();
        return c;
    }
    static updsrv::CUserList Users(const std::string& user, const std::string& pw) {
        updsrv::CUserList users;
        EXPECT_TRUE(users.AddLine(updsrv::MakeUserLine(user, pw, 1000)));
        return users;
    }
    updsrv::CUpdateServer server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class UpdateLink : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_.tick = 1000000;  // uptime 1000 s
        CSysClock::SetSource(&clock_);
        fs::create_directories(files_);
        loop_.SetMessageHandler([this](uint32_t msg, uint64_t w, uint64_t) {
            if (msg == kMsgATLink && w == kATClosed) ++closed_;
            if (msg == kMsgATLink && wnd_) wnd_->OnLinkMessage(w);
            if (msg == kMsgUpdate && w == kUpdateDownloaded) ++downloaded_;
        });
    }
    void TearDown() override {
        wnd_.reset();
        CSysClock::SetSource(nullptr);
    }

    void MakeClient(uint16_t port, uint16_t probe_port, const std::string& user = "guest",
                    const std::string& pw = "") {
        ATLinkConfig link;
        link.host = "127.0.0.1";
        link.port = port;
        link.probe_port = probe_port;
        link.keys = Keys();
        wnd_ = std::make_unique<CATLinkWnd>(loop_, link, user, pw, update_dir_.string());
        wnd_->Start(false);
    }

    // Steps thread and window until `done` holds, giving the real peer time to answer.
    bool Pump(const std::function<bool()>& done, int rounds = 1000) {
        for (int i = 0; i < rounds; ++i) {
            wnd_->OnTimer();
            wnd_->Link().Step();
            loop_.RunOnce(2);
            if (done()) return true;
        }
        return false;
    }
    void Seconds(int n, int rounds_each = 3) {
        for (int s = 0; s < n; ++s) {
            clock_.Advance(1000);
            Pump([] { return false; }, rounds_each);
        }
    }

    CManualClock clock_;
    testing::TempDir home_;
    fs::path files_ = fs::path(home_.Path()) / "release";
    fs::path update_dir_ = fs::path(home_.Path()) / "update";
    CPollLoop loop_;
    std::unique_ptr<CATLinkWnd> wnd_;
    int downloaded_ = 0;
    int closed_ = 0;
};

TEST_F(UpdateLink, ANewerVersionIsDownloadedOnceIntoTheUpdateFolder) {
    const std::string program(200000, '\x7f');  // compresses, and spans many reads
    std::ofstream(files_ / "kestrel", std::ios::binary) << program;
    std::ofstream(files_ / "kestrel.sig", std::ios::binary) << std::string(64, 's');
    updsrv::ServerConfig config;
    config.version = kATOwnVersion + 1;
    config.web_address = "http://127.0.0.1/help";
    config.files_dir = files_.string();
    auto server = std::make_unique<ServerThread>(config, "guest", "");
    const uint16_t port = (*server)->Port(), probe_port = (*server)->ProbePort();
    MakeClient(port, probe_port);

    ASSERT_TRUE(Pump([&] { return downloaded_ == 1; }));
    // The probe came first and opened the gate for the one connection.
    EXPECT_GE((*server)->probes.load(), 1);
    EXPECT_EQ((*server)->accepted.load(), 1);
    EXPECT_EQ((*server)->logins.load(), 1);
    EXPECT_TRUE(wnd_->LoggedIn());
    EXPECT_EQ(wnd_->WebAddress(), "http://127.0.0.1/help");
    EXPECT_EQ(ReadFile(update_dir_ / "kestrel"), program);
    EXPECT_EQ(ReadFile(update_dir_ / "kestrel.sig"), std::string(64, 's'));

    // The server restarts: the client connects again 15 s after its last connect and logs in,
    // but one download per run is all it asks for.
    server.reset();
    ServerThread second(config, "guest", "", port, probe_port);
    ASSERT_TRUE(Pump([&] { return !wnd_->Connected(); }));
    Seconds(14);
    EXPECT_EQ(second->accepted.load(), 0);
    Seconds(1);
    ASSERT_TRUE(Pump([&] { return wnd_->LoggedIn(); }));
    EXPECT_EQ(second->logins.load(), 1);
    Seconds(3);
    EXPECT_EQ(second->downloads.load(), 0);
    EXPECT_EQ(downloaded_, 1);
}

// A release larger than any body the client would hold in memory downloads whole: the file set
// goes to disk as it inflates, through one piece-sized buffer whatever the set's size.
TEST_F(UpdateLink, AFileSetLargerThanMemoryBoundsIsWrittenAsItArrives) {
    std::string program(kATMaxPlainBody + 8 * 1024 * 1024, '\0');
    uint32_t x = 1;
    for (size_t i = 0; i < program.size(); ++i) {
        // Repeats within zlib's window, so the set fits one frame, yet no piece is like the next.
        if (i % 8192 == 0) x = x * 1103515245u + 12345u;
        program[i] = static_cast<char>((x >> 16) + i % 251);
    }
    std::ofstream(files_ / "kestrel", std::ios::binary) << program;
    std::ofstream(files_ / "kestrel.sig", std::ios::binary) << std::string(64, 's');
    updsrv::ServerConfig config;
    config.version = kATOwnVersion + 1;
    config.files_dir = files_.string();
    ServerThread server(config, "guest", "");
    MakeClient(server->Port(), server->ProbePort());

    // The server takes its time to pack the set.
    ASSERT_TRUE(Pump([&] { return downloaded_ == 1; }, 10000));
    std::string written;
    ASSERT_EQ(ReadWholeFile((update_dir_ / "kestrel").string(), written), 0);
    EXPECT_TRUE(written == program);
    EXPECT_EQ(ReadFile(update_dir_ / "kestrel.sig"), std::string(64, 's'));
    EXPECT_LE(wnd_->Link().Codec().PeakPlainHeld(), CATInflater::kChunk);
    // Nothing but the set itself is left in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(update_dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kestrel", "kestrel.sig"}));
}

TEST_F(UpdateLink, NoDownloadForOurOwnVersionOrNone) {
    for (const int32_t version : {kATOwnVersion, 0}) {
        updsrv::ServerConfig config;
        config.version = version;
        config.files_dir = files_.string();
        ServerThread server(config, "guest", "");
        MakeClient(server->Port(), server->ProbePort());
        ASSERT_TRUE(Pump([&] { return wnd_->LoggedIn(); })) << version;
        Seconds(3);
        EXPECT_FALSE(wnd_->DownloadRequested()) << version;
        EXPECT_EQ(server->downloads.load(), 0) << version;
        wnd_.reset();
    }
    EXPECT_FALSE(fs::exists(update_dir_));
    EXPECT_EQ(downloaded_, 0);
}

TEST_F(UpdateLink, AnUnansweredProbeKeepsTheClientOffTcp) {
    updsrv::ServerConfig config;
    config.answer_probes = false;
    config.files_dir = files_.string();
    ServerThread server(config, "guest", "");
    MakeClient(server->Port(), server->ProbePort());
    Seconds(60);
    // Probes at 0, 1, 2 and 3 s, then every 10 s: 13, 23, 33, 43, 53.
    for (int i = 0; i < 500 && server->probes.load() < 9; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(server->probes.load(), 9);
    EXPECT_EQ(server->accepted.load(), 0);
    EXPECT_EQ(wnd_->Link().ConnectAttempts(), 0);
}

TEST_F(UpdateLink, RefusedLoginsAreShownAndEndAfterTenPerConnection) {
    updsrv::ServerConfig config;
    config.version = kATOwnVersion + 1;
    config.files_dir = files_.string();
    ServerThread server(config, "operator", "secret");
    MakeClient(server->Port(), server->ProbePort(), "operator", "wrong");
    ASSERT_TRUE(Pump([&] { return server->refused.load() == 1 && !wnd_->Lines().empty(); }));
    EXPECT_EQ(wnd_->Lines().back().text, "登录失败!");
    EXPECT_TRUE(wnd_->Visible());
    for (int i = 0; i < 12; ++i) Seconds(10);
    Pump([&] { return server->refused.load() >= 10; });
    EXPECT_EQ(server->refused.load(), 10);
    EXPECT_EQ(wnd_->LoginAttemptsLeft(), 0);
    EXPECT_EQ(server->downloads.load(), 0);
    // The window hides again once it has been up for more than 4 seconds without new lines.
    EXPECT_FALSE(wnd_->Visible());
    EXPECT_LE(wnd_->Lines().size(), CATLinkWnd::kMaxLines);
}

// A TCP peer that accepts and never answers, beside the real server's probe port.
class SilentPeer {
  public:
    SilentPeer() {
        listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_.Get(), 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    uint16_t Port() const { return port_; }
    bool Accept() {
        conn_.Reset(::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        return conn_.Valid();
    }
    // Frames received so far.
    std::vector<ATMessage> Received() {
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::recv(conn_.Get(), buf, sizeof buf, 0);
            if (n == 0) eof_ = true;
            if (n <= 0) break;
            raw_.insert(raw_.end(), buf, buf + n);
            reader_.Feed(buf, static_cast<size_t>(n), got_);
        }
        return got_;
    }
    const std::vector<uint8_t>& Raw() const { return raw_; }
    // True once the client has closed its end.
    bool ClientClosed() {
        Received();
        return eof_;
    }

  private:
    platform::UniqueFd listener_, conn_;
    uint16_t port_ = 0;
    CATCodec codec_{Keys()};
    CATFrameReader reader_{codec_};
    std::vector<ATMessage> got_;
    std::vector<uint8_t> raw_;
    bool eof_ = false;
};

TEST_F(UpdateLink, TheLoginRecordGoesCompressedAndEncrypted) {
    updsrv::ServerConfig config;
    config.files_dir = files_.string();
    ServerThread server(config, "guest", "");  // answers the probes only
    SilentPeer peer;
    MakeClient(peer.Port(), server->ProbePort(), "guest", "pw");
    ASSERT_TRUE(Pump([&] { return wnd_->Connected(); }));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(Pump([&] { return peer.Received().size() == 1; }));

    EXPECT_EQ(peer.Raw()[2], kATCompressed | kATEncrypted);
    const ATMessage login = peer.Received()[0];
    EXPECT_EQ(login.type, kATLogin);
    ATLoginRecord r;
    ASSERT_EQ(DecodeLoginRecord(login.payload.data(), login.payload.size(), r), DecodeStatus::kOk);
    EXPECT_EQ(r.time, CSysClock::WallSec());
    EXPECT_EQ(r.user, "guest");
    EXPECT_EQ(r.password, "pw");
    for (size_t i = 0; i < ATLoginRecord::kRandomBytes; ++i) EXPECT_NE(r.block[i], 0xFF);
    for (size_t i = ATLoginRecord::kRandomBytes; i < r.block.size(); ++i) EXPECT_EQ(r.block[i], 0);

    // Unanswered, the next attempt follows 10 s later, not sooner.
    Seconds(9);
    EXPECT_EQ(peer.Received().size(), 1u);
    Seconds(1);
    ASSERT_TRUE(Pump([&] { return peer.Received().size() == 2; }));
    EXPECT_EQ(peer.Received()[1].type, kATLogin);
}

TEST_F(UpdateLink, KeepAliveAfterTenSecondsCloseAfterThirtyIdle) {
    updsrv::ServerConfig config;
    config.files_dir = files_.string();
    ServerThread server(config, "guest", "");
    SilentPeer peer;
    MakeClient(peer.Port(), server->ProbePort(), "");  // no user: nothing but keep-alives
    ASSERT_TRUE(Pump([&] { return wnd_->Connected(); }));
    ASSERT_TRUE(peer.Accept());
    Seconds(9);
    EXPECT_TRUE(peer.Received().empty());
    Seconds(1);
    ASSERT_TRUE(Pump([&] { return peer.Received().size() == 1; }));
    EXPECT_EQ(peer.Received()[0].type, kATKeepAlive);
    EXPECT_EQ(peer.Raw().size(), 20u);  // header, message header, CRC; no flags
    // Nothing ever arrives, so at 31 idle seconds the connection closes (and, the last connect
    // being more than 15 s ago, the client connects again at once).
    Seconds(20);
    EXPECT_EQ(closed_, 0);
    Seconds(1);
    ASSERT_TRUE(Pump([&] { return closed_ == 1; }));
    EXPECT_TRUE(peer.ClientClosed());
    EXPECT_EQ(peer.Received().size(), 3u);  // at 10, 20 and 30 s
}

}  // namespace
}  // namespace kestrel
