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

#include "kestrel/testing/free_port.h"
#include "kestrel/testing/temp_home.h"
#include "kestrel/testing/window/window_fixture.h"

namespace kestrel::testing {

// Presses a button of the dialog's button row.
void Press(QWidget* dialog, QDialogButtonBox::StandardButton button);

class DialogHomeTest : public ::testing::Test {
  protected:
    void SetUp() override;

    // Runs a menu command; `answer` gets the modal dialog it opens.
    void RunCommand(int id, std::function<void(QWidget*)> answer);
    // One 50 ms duty, as the timer runs it.
    void Tick() { app_->PeriodicDuty(); }
    void EnterEditState();

    TempHome temp_{"dlg"};
    const std::filesystem::path home_ = temp_.path();
    int rm_port_ = 0;
    std::unique_ptr<WindowFixture> gateway_;
    CKestrelApp* app_ = nullptr;
    CMainFrame* frame_ = nullptr;
};

}  // namespace kestrel::testing
