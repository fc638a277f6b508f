/*
 * Takes the program from its arguments to a running window and an exit code. main_entry turns a
 * standard exception into a message and code 1, and run does the work in a fixed order: answer the
 * two options that need no window, take the single-instance lock, load the GUI state, then build
 * the application and the window.
 */
#include "desktop/window/startup.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QStyleFactory>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <iostream>

#include "desktop/window/host_controller.h"
#include "desktop/window/main_window.h"
#include "desktop/window/theme.h"

namespace kelvarn::desktop {

namespace fs = std::filesystem;

namespace {

bool has(const std::vector<std::string>& arguments, const char* option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

// A platform on which nobody can see or answer a message box.
bool headless_platform() {
    const QString name = QGuiApplication::platformName();
    return name == "offscreen" || name == "minimal";
}

}  // namespace

std::vector<std::string> self_check(const HostPaths& paths, const fs::path& gui) {
    std::vector<std::string> problems;
    for (const char* file :
         {"assets/kelvarn-server.png", "fonts/OFL.txt", "fonts/BarlowCondensed-Bold.ttf"}) {
        // With an error_code, a path that cannot be examined counts as missing instead of
        // throwing.
        std::error_code ec;
        if (!fs::is_regular_file(gui / file, ec)) {
            problems.push_back(std::string("missing bundled file server_gui/") + file);
        }
    }
    std::error_code ec;
    if (is_frozen() && !fs::is_regular_file(paths.server_executable(), ec)) {
        problems.push_back("missing server executable " + paths.server_executable().string());
    }
    return problems;
}

int run(int argc, char** argv, const std::vector<std::string>& arguments) {
    const HostPaths paths = discover();
    if (has(arguments, "--version")) {
        std::cout << "KelvarnServer " << read_version(paths.root) << std::endl;
        return 0;
    }
    // Handled before the lock and QApplication, so it works without a display and while another
    // instance is open.
    if (has(arguments, "--self-check")) {
        const auto problems = self_check(paths, gui_dir());
        for (const auto& problem : problems) std::cerr << problem << "\n";
        return problems.empty() ? 0 : 1;
    }
    SingleInstance lock(paths.lock_file());
    if (!lock.acquire()) {
        std::cerr << ALREADY_OPEN << std::endl;
        QApplication app(argc, argv);
        if (!headless_platform()) {
            QMessageBox box(QMessageBox::Information, qs(APP_TITLE), qs(ALREADY_OPEN),
                            QMessageBox::Ok);
            // Tied to the box, so the timer dies with it if the user answers first.
            QTimer::singleShot(ALREADY_OPEN_BOX_SECONDS * 1000, &box, &QMessageBox::accept);
            box.exec();
        }
        return 1;
    }
    try {
        GuiState state = GuiState::load(paths.gui_state());
        QApplication app(argc, argv);
        app.setStyle(QStyleFactory::create("Fusion"));
        // Fonts need a QApplication, and the window's widgets need the fonts, hence this order.
        register_fonts();
        detect_heading_font();
        MainWindow window(paths, std::move(state), &lock);
        window.show();
        app.exec();
    } catch (...) {
        // By now the window and the application are destroyed, since they are local to the try
        // block.
        lock.release();
        throw;
    }
    return 0;
}

int main_entry(int argc, char** argv) {
    try {
        // Skips argv[0], so argc must be at least 1.
        return run(argc, argv, std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "KelvarnServer: " << error.what() << std::endl;
        return 1;
    }
}

}  // namespace kelvarn::desktop
