#pragma once
// The main window on a project without devices in a temporary home, for dialogs opened by menu
// commands. The remote monitor listens on a free port of 127.0.0.1; both channels are switched
// off, with flag bit 2 set so a dialog that loses the bits it does not own shows.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kestrel/app/app.h"
#include "kestrel/ui/main_frame.h"
#include "kestrel/ui/qt_main_loop.h"

namespace kestrel::testing {

// A port nothing listens on at the moment.
int FreePort();
// True when a TCP connection to 127.0.0.1:`port` is accepted.
bool CanConnect(int port);
std::string ReadWholeFile(const std::filesystem::path& path);
// Presses a button of the dialog's button row.
void Press(QWidget* dialog, QDialogButtonBox::StandardButton button);

class DialogHomeTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs a menu command; `answer` gets the modal dialog it opens.
    void RunCommand(int id, std::function<void(QWidget*)> answer);
    // One 50 ms duty, as the timer runs it.
    void Tick() { app_->PeriodicDuty(); }
    void EnterEditState();

    std::filesystem::path home_;
    int rm_port_ = 0;
    CQtMainLoop loop_;
    std::unique_ptr<CKestrelApp> app_;
    std::unique_ptr<CMainFrame> frame_;
};

}  // namespace kestrel::testing
