#include "kestrel/ui/dialogs/tests/dialog_test_home.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPushButton>
#include <fstream>
#include <sstream>

#include "kestrel/app/runtime_control.h"
#include "kestrel/core/log.h"
#include "kestrel/project/app_settings.h"
#include "kestrel/ui/tests/qt_test_env.h"

namespace fs = std::filesystem;

namespace kestrel::testing {

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

}  // namespace

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool CanConnect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = Loopback(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::string ReadWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Press(QWidget* dialog, QDialogButtonBox::StandardButton button) {
    auto* row = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(row, nullptr);
    row->button(button)->click();
}

void DialogHomeTest::SetUp() {
    home_ = fs::temp_directory_path() /
            ("kestrel_dlg_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_ / "xoproject");
    ::setenv("KESTREL_SECRET_KEY", (home_ / "secret.key").c_str(), 1);
    std::ofstream(home_ / "xoproject" / "ks_opc.xml", std::ios::binary)
        << "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<root dbver=\"3\">\r\n<rx>\r\n</rx>\r\n"
           "<tx>\r\n<ch drv=\"1\" name=\"md\" desc=\"\" cflg=\"4\" pflg=\"0\" port=\"502\" "
           "bind=\"\"/>\r\n<ch drv=\"2\" name=\"http\" desc=\"\" cflg=\"4\" pflg=\"4\" addr=\"\" "
           "port=\"8080\" url=\"\"/>\r\n</tx>\r\n</root>\r\n";
    CAppSettings settings;
    rm_port_ = FreePort();
    settings.rm_port = rm_port_;
    ASSERT_EQ(settings.Save(home_.string()), 0);

    AppOptions options;
    options.home = home_.string();
    options.headless = false;
    options.start_watchdog = false;
    app_ = std::make_unique<CKestrelApp>(options, loop_);
    ASSERT_EQ(app_->InitInstance(), CKestrelApp::Init::kRun);
    frame_ = std::make_unique<CMainFrame>(*app_);
    ASSERT_TRUE(app_->StartUp());
    frame_->show();
}

void DialogHomeTest::TearDown() {
    if (!app_->ShutDown()) app_->Shutdown(false);
    frame_.reset();
    app_.reset();
    GeneralLogQueue().TakeAll();
    fs::remove_all(home_);
}

void DialogHomeTest::RunCommand(int id, std::function<void(QWidget*)> answer) {
    auto opened = std::make_shared<bool>(false);
    WhenModal([opened, answer = std::move(answer)](QWidget* dialog) {
        *opened = true;
        answer(dialog);
    });
    frame_->OnCommand(id);
    EXPECT_TRUE(*opened) << "command " << id << " opened no dialog";
}

void DialogHomeTest::EnterEditState() {
    app_->Runtime().SwitchToEdit();
    frame_->UpdateCommands();
}

}  // namespace kestrel::testing
