// The QApplication of the widget tests (offscreen platform, set by the test's environment).
#include "kestrel/ui/tests/qt_test_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <cstdlib>

namespace {

// Installs one QApplication for the whole test run: SetUp creates it before the first test and
// TearDown deletes it after the last.
class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // QApplication keeps references to argc and argv for its whole life, so they are statics
        // rather than locals of SetUp; argv ends with a null entry as main's does.
        static int argc = 1;
        static char name[] = "ui_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        // Closing the last window a test shows then does not make the application quit.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

  private:
    QApplication* app_ = nullptr;
};

// Registered during static initialisation, so gtest calls SetUp before any test runs.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

namespace kestrel::testing {

void WhenModal(std::function<void(QWidget*)> answer) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    // Each 10 ms tick looks for a modal widget; the timer stops and deletes itself only once one
    // is found, so it keeps polling until the dialog shows.
    QObject::connect(timer, &QTimer::timeout, [timer, answer = std::move(answer)] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) return;
        timer->stop();
        timer->deleteLater();
        answer(modal);
    });
    timer->start();
}

void AnswerNextBox(QMessageBox::StandardButton button, QString* text) {
    WhenModal([button, text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << "a dialog other than a message box opened";
        if (text != nullptr) *text = box->text();
        box->button(button)->click();
    });
}

void KeepScreenshot(QWidget& w, const char* name) {
    const char* dir = std::getenv("KESTREL_SCREENSHOTS");
    if (dir == nullptr || dir[0] == '\0') return;
    // Pending events are processed first so the widget's latest changes are painted before it is
    // grabbed.
    QApplication::processEvents();
    w.grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
}

}  // namespace kestrel::testing
