#pragma once

// The one QApplication of the test program, on the offscreen platform unless the environment
// names another (the Xvfb test's child runs on xcb), and waiting helpers that keep the event
// loop turning.

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <thread>

namespace kelvarn::test {

inline QApplication& qt_app() {
    static QApplication* app = [] {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        static int argc = 1;
        static char name[] = "kelvarn_desktop_window_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs the event loop until `condition` holds or `timeout` passes; its last answer.
template <typename Condition>
bool pump_until(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QCoreApplication::processEvents();
    return condition();
}

}  // namespace kelvarn::test
