/*
 * Test fixture for dialogs opened from menu commands. SetUp writes a project with both channels
 * set to flag value 4 and the remote monitor on a free port, then starts the main window on it.
 * RunCommand sets up a handler for the next modal dialog before sending the command. Edit-only
 * commands need EnterEditState first.
 */
#include "kestrel/ui/dialogs/tests/dialog_test_home.h"

#include <QPushButton>

#include "kestrel/app/runtime_control.h"
#include "kestrel/testing/project_builder.h"
#include "kestrel/ui/tests/qt_test_env.h"

namespace kestrel::testing {

void Press(QWidget* dialog, QDialogButtonBox::StandardButton button) {
    auto* row = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(row, nullptr);
    row->button(button)->click();
}

void DialogHomeTest::SetUp() {
    ProjectBuilder project(home_);
    for (ChannelSettings* channel : {&project.modbus(), &project.http()}) channel->cflg = 4;
    project.http().pflg = 4;
    rm_port_ = FreePort();
    project.settings().rm_port = rm_port_;
    ASSERT_EQ(project.Write(), 0);

    gateway_ = std::make_unique<WindowFixture>(home_);
    ASSERT_TRUE(gateway_->Start());
    app_ = &gateway_->app();
    frame_ = &gateway_->frame();
}

void DialogHomeTest::RunCommand(int id, std::function<void(QWidget*)> answer) {
    // The flag is shared between this frame and the copy of the handler that WhenModal keeps, so
    // the check below sees what the handler wrote.
    auto opened = std::make_shared<bool>(false);
    WhenModal([opened, answer = std::move(answer)](QWidget* dialog) {
        *opened = true;
        answer(dialog);
    });
    frame_->OnCommand(id);
    // The menu command runs its dialog with exec(), so OnCommand returns only after the handler
    // has run.
    EXPECT_TRUE(*opened) << "command " << id << " opened no dialog";
}

void DialogHomeTest::EnterEditState() {
    app_->Runtime().SwitchToEdit();
    frame_->UpdateCommands();
}

}  // namespace kestrel::testing
