/*
 * Builds the main window around a HostController and passes news between the controller, the four
 * pages and the user. The controller is given this window and can call back into it, for example
 * to add log lines, set the footer text or ask questions. Pages, tab buttons and stored state are
 * keyed by the same tab names, and show_tab() keeps them in step. Two timers drive the controller
 * until closing starts to wind them down. Closing takes two passes: the first close event is
 * refused while on_close() asks its questions, and close_finished() later closes the window for
 * real.
 */
#include "desktop/window/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QIcon>
#include <QMessageBox>

#include "desktop/logic/platform.h"

namespace kelvarn::desktop {

namespace fs = std::filesystem;

// The controller is created before the constructor body runs, so it holds a reference to a window
// that has no widgets yet. Callbacks that can arrive this early, such as footer() and log_added(),
// have to cope with null widget pointers.
MainWindow::MainWindow(HostPaths paths, GuiState state, SingleInstance* lock, bool start_workers)
    : controller_(
          std::make_unique<HostController>(std::move(paths), std::move(state), *this, lock)) {
    setObjectName("main_window");
    setStyleSheet(application_style());
    setWindowTitle(qs(APP_TITLE));
    setMinimumSize(980, 640);
    set_icon();
    // Runs before any page or label exists. A message sent through footer() from here is kept in
    // early_footer_ until build_footer() shows it.
    controller_->load();

    auto* grid = new QVBoxLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->addWidget(build_header());
    grid->addWidget(build_tabbar());
    auto* area = new QWidget(this);
    auto* area_layout = new QVBoxLayout(area);
    area_layout->setContentsMargins(18, 6, 18, 0);
    stack_ = new QStackedWidget(area);
    area_layout->addWidget(stack_);
    grid->addWidget(area, 1);

    host_page_ = new HostPage(stack_, *this);
    network_page_ = new NetworkPage(stack_, *this);
    console_page_ = new ConsolePage(stack_, *this);
    advanced_page_ = new AdvancedPage(stack_, *this);
    // Each entry of TAB_NAMES needs a page under exactly the same key. The loop below uses
    // operator[], which would insert a null page for a name missing here.
    pages_ = {{"Host", host_page_},
              {"Network", network_page_},
              {"Console", console_page_},
              {"Advanced", advanced_page_}};
    for (const auto& name : TAB_NAMES) stack_->addWidget(pages_[name]);
    // Lines logged while the pages were built reach the Console view now.
    console_page_->rerender();

    grid->addSpacing(10);
    grid->addWidget(build_footer());
    restore_geometry();
    // A stored tab name that is not in TAB_NAMES falls back to Host. Without the fallback
    // show_tab() would return early, leaving the tab buttons unstyled.
    const std::string tab = controller_->state.tab;
    show_tab(std::find(TAB_NAMES.begin(), TAB_NAMES.end(), tab) != TAB_NAMES.end() ? tab : "Host");

    // Ticks every 50 ms, about 20 times a second. Draining goes on after closing has begun for as
    // long as the controller still has a server, so it outlasts the status poll below.
    QObject::connect(&drain_timer_, &QTimer::timeout, this, [this] {
        controller_->drain();
        if (controller_->closing() && !controller_->has_server()) drain_timer_.stop();
    });
    drain_timer_.start(50);
    // Polls once a second and stops itself at the first tick after closing has begun.
    QObject::connect(&poll_timer_, &QTimer::timeout, this, [this] {
        if (controller_->closing()) {
            poll_timer_.stop();
            return;
        }
        controller_->poll_status();
    });
    poll_timer_.start(1000);
    if (start_workers) controller_->start_workers();
    // These two calls give the widgets their first real content: the dirty label was built empty,
    // and the header shows a fixed STOPPED until state_changed() reads the controller.
    refresh_dirty();
    state_changed();
}

// Both timer callbacks use controller_, so they are stopped before the members are destroyed.
MainWindow::~MainWindow() {
    drain_timer_.stop();
    poll_timer_.stop();
}

void MainWindow::set_icon() {
    const fs::path assets = gui_dir() / "assets";
#if defined(_WIN32)
    if (fs::exists(assets / "kelvarn-server.ico")) {
        QApplication::setWindowIcon(
            QIcon(QString::fromStdString((assets / "kelvarn-server.ico").string())));
    }
#endif
    // If this icon is not null it also becomes the application icon, replacing one set from the
    // .ico file above.
    const QIcon icon(QString::fromStdString((assets / "kelvarn-server.png").string()));
    if (!icon.isNull()) {
        setWindowIcon(icon);
        QApplication::setWindowIcon(icon);
    }
}

QWidget* MainWindow::build_header() {
    auto* header = new QFrame(this);
    header->setObjectName("header");
    header->setFixedHeight(74);
    // The border rule matches the frame by object name, so child labels and widgets take the
    // background but not the bottom line. Both uses of %1 are filled by the first argument.
    header->setStyleSheet(QString("QFrame#header { background: %1; border-bottom: 2px solid %2; }"
                                  "QFrame#header QLabel, QFrame#header QWidget { background: %1; }")
                              .arg(qs(colour::PANEL), qs(colour::OLIVE)));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 4, 18, 4);
    row->addWidget(new LogoWidget(header));
    auto* titles = new QVBoxLayout();
    auto* title = new QLabel("KELVARN", header);
    title->setFont(heading_font(30));
    title->setStyleSheet(colour_style(colour::KHAKI));
    auto* sub = new QLabel(qs("DEDICATED SERVER  \u00b7  v" + controller_->version), header);
    sub->setObjectName("version_line");
    sub->setFont(heading_font(14));
    sub->setStyleSheet(colour_style(colour::OLIVE_BRIGHT));
    titles->addWidget(title);
    titles->addWidget(sub);
    row->addLayout(titles);
    row->addStretch(1);
    header_state_ = new QLabel(qs("\u25cf  STOPPED"), header);
    header_state_->setObjectName("header_state");
    header_state_->setFont(heading_font(20));
    header_state_->setStyleSheet(colour_style(colour::MUTED));
    row->addWidget(header_state_);
    return header;
}

QWidget* MainWindow::build_tabbar() {
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(18, 10, 18, 4);
    row->setSpacing(6);
    for (const auto& name : TAB_NAMES) {
        auto* button = new QPushButton(QString::fromStdString(name).toUpper(), bar);
        button->setObjectName(QString::fromStdString("tab_" + name));
        button->setFont(heading_font(17));
        button->setFixedSize(130, 36);
        // The handler captures its own copy of name, so it does not depend on the loop variable.
        // Object names keep the original case, as in tab_Host, while the button reads HOST.
        QObject::connect(button, &QPushButton::clicked, this, [this, name] { show_tab(name); });
        tab_buttons_[name] = button;
        row->addWidget(button);
    }
    row->addStretch(1);
    dirty_label_ = new QLabel(bar);
    dirty_label_->setObjectName("dirty_label");
    dirty_label_->setFont(body_font(12));
    row->addWidget(dirty_label_);
    save_button_ = accent_button(bar, "Save settings", [this] { controller_->save_settings(); });
    save_button_->setObjectName("save_button");
    save_button_->setFixedWidth(130);
    row->addWidget(save_button_);
    return bar;
}

QWidget* MainWindow::build_footer() {
    auto* footer_bar = new QFrame(this);
    footer_bar->setObjectName("footer");
    footer_bar->setFixedHeight(40);
    footer_bar->setStyleSheet(QString("QFrame#footer { background: %1; } QFrame#footer QLabel {"
                                      " background: %1; }")
                                  .arg(qs(colour::PANEL)));
    auto* row = new QHBoxLayout(footer_bar);
    row->setContentsMargins(14, 4, 14, 4);
    row->setSpacing(8);
    footer_message_ = new QLabel(footer_bar);
    footer_message_->setObjectName("footer_message");
    footer_message_->setFont(body_font(12));
    footer_message_->setStyleSheet(colour_style(colour::MUTED));
    // Must come after footer_message_ is assigned, or footer() would only store the message again,
    // and after the default style is set, so that the stored tint wins.
    if (early_footer_) footer(early_footer_->first, early_footer_->second);
    row->addWidget(footer_message_, 1);
    auto add = [&](const std::string& text, std::function<void()> command) {
        auto* button = quiet_button(footer_bar, text, std::move(command));
        button->setFixedHeight(26);
        row->addWidget(button);
    };
    add("Server folder", [this] { open_path(controller_->paths.root); });
    add("Logs", [this] { open_path(controller_->paths.logs); });
    add("Check for updates", [this] { check_updates(); });
    add(std::string(COMMUNITY_NAME), [] { open_url(COMMUNITY_SITE); });
    return footer_bar;
}

// Falls back to 1180 by 780 when no geometry is stored or Qt rejects the stored bytes, for
// instance because the text is damaged.
void MainWindow::restore_geometry() {
    const std::string& geometry = controller_->state.geometry;
    bool applied = false;
    if (!geometry.empty()) {
        applied = restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(geometry)));
    }
    if (!applied) resize(1180, 780);
    // Maximising is restored on Windows only, 100 ms later from the event loop. The timer is tied
    // to this window, so the call is dropped if the window is destroyed first.
    if (controller_->state.zoomed && current_platform() == Platform::windows) {
        QTimer::singleShot(100, this, [this] { showMaximized(); });
    }
}

// While maximised, only the flag is updated and the earlier geometry is kept, so the stored size
// stays that of the normal window.
void MainWindow::remember_geometry() {
    controller_->state.zoomed = isMaximized();
    if (!isMaximized()) controller_->state.geometry = saveGeometry().toBase64().toStdString();
}

void MainWindow::show_tab(const std::string& name) {
    auto found = pages_.find(name);
    if (found == pages_.end()) return;
    stack_->setCurrentWidget(found->second);
    for (auto& [tab, button] : tab_buttons_) {
        const bool selected = tab == name;
        button->setStyleSheet(
            QString("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; }"
                    "QPushButton:hover { background: %3; }")
                .arg(qs(selected ? colour::OLIVE : colour::PANEL),
                     selected ? QString("#f4f1e4") : qs(colour::MUTED),
                     qs(selected ? colour::OLIVE_HOVER : colour::PANEL_ALT)));
    }
    // document_changed() reads this value to decide whether the Network page is on view, so it is
    // set before the on_show() calls.
    controller_->state.tab = name;
    // These two pages can miss document changes while hidden: Network is not refreshed then, and
    // Advanced is merely invalidated. Showing them is their chance to catch up.
    if (name == "Network") network_page_->on_show();
    if (name == "Advanced") advanced_page_->on_show();
}

void MainWindow::refresh_dirty() {
    if (controller_->dirty()) {
        dirty_label_->setText(qs("\u25cf Unsaved changes"));
        dirty_label_->setStyleSheet(colour_style(colour::WARN));
        // With unsaved changes the button keeps its accent colours during a save, but cannot be
        // clicked until saving() is false and this method runs again.
        save_button_->setEnabled(!controller_->saving());
        style_accent(save_button_, colour::OLIVE, colour::OLIVE_HOVER);
    } else {
        dirty_label_->setText("All changes saved");
        dirty_label_->setStyleSheet(colour_style(colour::FAINT));
        save_button_->setEnabled(false);
        style_accent(save_button_, colour::PANEL_ALT, colour::PANEL_ALT, colour::FAINT);
    }
}

// source names the page that made the edit, in lower case unlike the tab names, and that page is
// skipped. With source "host" and the Network tab open, Advanced is invalidated and Network
// refreshed; with source "network", only Advanced is invalidated.
void MainWindow::document_changed(const std::string& source) {
    if (source != "advanced") advanced_page_->invalidate();
    if (source != "network" && controller_->state.tab == "Network") {
        network_page_->refresh_from_doc();
    }
}

// Needs the header label and the Host and Console pages to exist. A state other than running,
// starting or stopping keeps the muted tint.
void MainWindow::state_changed() {
    const std::string& state = controller_->server_state();
    std::string_view tint = colour::MUTED;
    if (state == "running") tint = colour::OK;
    if (state == "starting" || state == "stopping") tint = colour::WARN;
    header_state_->setText(qs("\u25cf  ") + QString::fromStdString(state).toUpper());
    header_state_->setStyleSheet(colour_style(tint));
    host_page_->refresh_status();
    console_page_->refresh_state();
}

void MainWindow::log_added(const LogLine& line, const std::optional<LogLine>& removed) {
    // Lines that arrive before the Console page is assigned are skipped here; the constructor's
    // rerender() picks them up.
    if (console_page_ != nullptr) console_page_->line_added(line, removed);
}

void MainWindow::footer(const std::string& text, std::string_view tint) {
    // The pages speak while they are built, before the footer exists: it shows the last word.
    if (footer_message_ == nullptr) {
        // Only the latest early message is kept. The tint is copied into a string because a view
        // could outlive the text it points to.
        early_footer_ = {text, std::string(tint)};
        return;
    }
    footer_message_->setText(QString::fromStdString(text));
    footer_message_->setStyleSheet(colour_style(tint));
}

void MainWindow::error_box(const std::string& text) {
    QMessageBox::critical(this, qs(APP_TITLE), QString::fromStdString(text));
}

void MainWindow::warning_box(const std::string& text) {
    QMessageBox::warning(this, qs(APP_TITLE), QString::fromStdString(text));
}

void MainWindow::info_box(const std::string& text) {
    QMessageBox::information(this, qs(APP_TITLE), QString::fromStdString(text));
}

// Blocks until answered, but the dialog runs its own event loop, so the window's timers keep
// firing meanwhile. Anything other than Yes counts as false.
bool MainWindow::ask(const std::string& text, bool warning) {
    const auto answer =
        warning ? QMessageBox::warning(this, qs(APP_TITLE), QString::fromStdString(text),
                                       QMessageBox::Yes | QMessageBox::No)
                : QMessageBox::question(this, qs(APP_TITLE), QString::fromStdString(text));
    return answer == QMessageBox::Yes;
}

// Returns 1 for Yes, 0 for No and -1 for Cancel or a dismissed box, so callers can tell refusing
// from backing out.
int MainWindow::ask_cancel(const std::string& text) {
    const auto answer =
        QMessageBox::question(this, qs(APP_TITLE), QString::fromStdString(text),
                              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    return answer == QMessageBox::Yes ? 1 : answer == QMessageBox::No ? 0 : -1;
}

std::optional<fs::path> MainWindow::ask_save_file(const std::string& name) {
    const QString file =
        QFileDialog::getSaveFileName(this, qs(APP_TITLE), QString::fromStdString(name),
                                     "Log files (*.log);;Text files (*.txt);;All files (*.*)");
    if (file.isEmpty()) return std::nullopt;
    fs::path path = file.toStdString();
    // A bare name gets the log suffix: "server" becomes "server.log", while "server.txt" stays as
    // typed. A cancelled dialog has already returned nullopt.
    if (!path.has_extension()) path += ".log";
    return path;
}

void MainWindow::set_clipboard(const std::string& text) {
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(QString::fromStdString(text));
}

void MainWindow::copy_join_info() {
    if (!controller_->doc()) return;
    set_clipboard(controller_->join_text());
    footer("Join info copied to the clipboard.", colour::OK);
}

void MainWindow::check_updates() {
    footer("Checking for updates...", colour::MUTED);
    std::optional<std::string> address;
    if (controller_->doc()) {
        const auto value = controller_->doc()->get("updates", "update_manifest_url");
        // A missing, non-string or empty setting leaves address unset, and check() then receives
        // nullopt.
        if (value && value->is_string() && !value->get<std::string>().empty()) {
            address = value->get<std::string>();
        }
    }
    // The first function works on copies of the root path and address and does not touch the
    // window. The second one handles the outcome and updates the widgets.
    controller_->background(
        [root = controller_->paths.root, address] { return check(root, address); },
        [this](Outcome<UpdateStatus>& outcome) {
            if (!outcome.value) {
                footer("Update check failed: " + outcome.error, colour::WARN);
                return;
            }
            const UpdateStatus& result = *outcome.value;
            // The OK colour means the check succeeded and found nothing newer; an available update
            // is shown in the warning colour, then offered in a question.
            footer(result.message, result.ok && !result.newer ? colour::OK : colour::WARN);
            if (result.newer &&
                ask(result.message + "\n\nOpen " + std::string(COMMUNITY_NAME) + " now?")) {
                open_url(COMMUNITY_SITE);
            }
        });
}

// Using this window as the context drops the call if the window is destroyed before the delay
// ends.
void MainWindow::later(int ms, std::function<void()> call) {
    QTimer::singleShot(ms, this, std::move(call));
}

// Can be left at each question without anything having changed. A further close request is ignored
// once the controller is closing.
void MainWindow::on_close() {
    if (controller_->closing()) return;
    if (controller_->has_server()) {
        // Stays 0 when there is no status or the count is not an integer, which selects the
        // general question. A count of 3 asks with "3 player(s) are online."
        long long humans = 0;
        const auto& status = controller_->status();
        if (status && status->contains("humans") && (*status)["humans"].is_number_integer()) {
            humans = (*status)["humans"].get<long long>();
        }
        const bool yes = humans > 0
                             ? ask(std::to_string(humans) +
                                       " player(s) are online.\n\nStop the server and close?",
                                   true)
                             : ask("The server is running.\n\nStop it and close the window?");
        if (!yes) return;
    }
    // Geometry is recorded first, so the state is up to date when the controller begins to close.
    auto begin = [this] {
        remember_geometry();
        controller_->begin_close();
    };
    if (controller_->dirty()) {
        const int answer = ask_cancel("Save your changes to config.toml before closing?");
        if (answer < 0) return;
        if (answer > 0) {
            // Closing continues only from the callback and only if the save succeeded; otherwise
            // the window stays open with its changes. The callback holds a copy of begin because
            // it may run after this method has returned. Answering No skips the save and goes
            // straight to begin().
            controller_->save_settings([begin](bool ok) {
                if (ok) begin();
            });
            return;
        }
    }
    begin();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (closed_) {
        event->accept();
        return;
    }
    event->ignore();
    on_close();
}

void MainWindow::close_finished() {
    // Set before close(), which sends another close event: closeEvent() must see the flag to
    // accept it instead of calling on_close() again.
    closed_ = true;
    drain_timer_.stop();
    poll_timer_.stop();
    close();
}

}  // namespace kelvarn::desktop
