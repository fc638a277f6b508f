#pragma once

// The main window with its message boxes recorded instead of shown, so a test never waits on
// a modal box.

#include <string>
#include <vector>

#include "desktop/window/main_window.h"

namespace kelvarn::test {

class TestWindow : public desktop::MainWindow {
  public:
    using MainWindow::MainWindow;
    std::vector<std::string> boxes;
    bool answer = true;

    void error_box(const std::string& text) override { boxes.push_back("error: " + text); }
    void warning_box(const std::string& text) override { boxes.push_back("warning: " + text); }
    void info_box(const std::string& text) override { boxes.push_back("info: " + text); }
    bool ask(const std::string& text, bool) override {
        boxes.push_back("ask: " + text);
        return answer;
    }
    int ask_cancel(const std::string& text) override {
        boxes.push_back("ask: " + text);
        return answer ? 1 : 0;
    }
};

template <typename T>
T* child(QWidget* parent, const char* name) {
    return parent->findChild<T*>(QString::fromUtf8(name));
}

}  // namespace kelvarn::test
