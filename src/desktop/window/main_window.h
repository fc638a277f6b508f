/*
 * Declares the widget classes that edit one configuration document and show how the server is
 * doing. Pages keep a reference to MainWindow and reach the shared document and the controller
 * through it, so no page holds a copy of the document. Control also runs the other way: MainWindow
 * implements HostView, and several of its overrides pass the controller's calls straight to the
 * page concerned. Those overrides use the page pointers unchecked, so the pages must exist before
 * the controller makes such a call. The dialogs expose what they produced as public members.
 */
#pragma once

// The desktop host's one window: header, tab bar, the four pages and the footer over the
// widget-free HostController. Window thread only.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/logic/workshop.h"
#include "desktop/logic/workshop_import.h"
#include "desktop/window/host_controller.h"
#include "desktop/window/theme.h"

namespace kelvarn::desktop {

inline const std::vector<std::string> TAB_NAMES{"Host", "Network", "Console", "Advanced"};

// The pages store a MainWindow& and need only its name here. The full class has to come last,
// because its inline overrides call page methods and so need the complete page types.
class MainWindow;

// The controller drives this page in both directions through MainWindow: document_reloaded() leads
// to load_from_doc and push_host() to push_to_doc. collect() is const, so reading the controls
// leaves the page as it was.
class HostPage : public QWidget {
  public:
    HostPage(QWidget* parent, MainWindow& app);
    void load_from_doc();
    void push_to_doc();
    HostSettings collect() const;
    void refresh_status();
    void hide_first_run();
    void select_imported(const std::string& stem);
    void on_rotation_change(bool push = true);
    void on_p2p_change(bool save = true);
    void choose_rotation();
    void import_workshop();
    const std::vector<std::string>& custom_rotation() const { return custom_rotation_; }
    // Replaces the stored list and nothing else: neither the document nor a control changes until
    // another method acts on it. The list is taken by value and moved, so a caller passing a
    // temporary pays for no copy.
    void set_custom_rotation(std::vector<std::string> maps) { custom_rotation_ = std::move(maps); }
    bool loading() const { return loading_; }

  private:
    void on_change();
    void on_mode_change();
    void fill_maps(const std::string& mode, const std::string& current);
    void refresh_bot_widgets();
    void refresh_hints();
    void toggle_password(bool show);
    std::string mode_code() const;
    QWidget* build_form();
    void build_first_run(QWidget* form, QVBoxLayout* column);
    Card* build_match_card(QWidget* form);
    Card* build_bots_card(QWidget* form);
    Card* build_access_card(QWidget* form);
    QWidget* build_status();

    // A reference, so the window must outlive the page's use of it. Child widgets are deleted by
    // the QWidget base destructor, after MainWindow's own members are gone, so a page destructor
    // that runs then must not reach for the controller.
    MainWindow& app_;
    bool loading_ = false;
    // The last read of the document succeeded: the controls show it and may be written back.
    bool loaded_ = false;
    std::vector<std::pair<std::string, std::string>> mode_codes_;  // title, code
    std::map<std::string, std::string> map_display_;
    std::vector<std::string> custom_rotation_;

    // The widget pointers do not own anything: Qt deletes a widget with its parent. They are null
    // until the form is built, so a method that touches them has to run after that.
    QWidget* first_run_ = nullptr;
    QLabel* first_run_note_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel* name_counter_ = nullptr;
    QComboBox* mode_ = nullptr;
    QComboBox* map_ = nullptr;
    Segmented* rotation_ = nullptr;
    QPushButton* choose_maps_ = nullptr;
    QLabel* rotation_note_ = nullptr;
    QComboBox* players_ = nullptr;
    QCheckBox* bots_ = nullptr;
    Segmented* bot_mode_ = nullptr;
    QSlider* bot_target_ = nullptr;
    QLabel* bot_value_ = nullptr;
    QLabel* bot_note_ = nullptr;
    Segmented* difficulty_ = nullptr;
    QCheckBox* p2p_ = nullptr;
    QLabel* p2p_note_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* show_ = nullptr;
    QLineEdit* admin_ = nullptr;
    QLabel* admin_note_ = nullptr;
    QLineEdit* auto_admin_ = nullptr;
    QPushButton* big_button_ = nullptr;
    QWidget* restart_banner_ = nullptr;
    std::map<std::string, QLabel*> live_;
    QLabel* preview_ = nullptr;
};

// refresh_from_doc reads the document into the controls, and refresh_texts derives the labels from
// both. The port and browser handlers write single values back to the document, while the
// forwarding switch belongs to the GUI state.
class NetworkPage : public QWidget {
  public:
    NetworkPage(QWidget* parent, MainWindow& app);
    void refresh_from_doc();
    void on_show() { refresh_from_doc(); }
    void refresh_addresses();
    void set_forward_status(const std::string& text, std::string_view colour);
    void run_check();

  private:
    void refresh_texts();
    void on_port_change();
    void on_browser_change(bool on);
    void on_forward_toggle(bool on);
    std::string port_text() const;
    Card* build_port_card(QWidget* content);
    Card* build_browser_card(QWidget* content);
    Card* build_forward_card(QWidget* content);
    Card* build_firewall_card(QWidget* content);
    Card* build_check_card(QWidget* content);
    Card* build_guide_card(QWidget* content);

    MainWindow& app_;
    // True only while refresh_from_doc sets the controls. The port and browser handlers return
    // early then, or loading a value would write it back and report an edit.
    bool loading_ = false;
    QLineEdit* port_ = nullptr;
    QLabel* port_note_ = nullptr;
    QLabel* query_ = nullptr;
    QLabel* addresses_ = nullptr;
    QCheckBox* browser_ = nullptr;
    QVBoxLayout* readiness_ = nullptr;
    QCheckBox* forward_ = nullptr;
    QLabel* forward_status_ = nullptr;
    QPlainTextEdit* firewall_text_ = nullptr;
    QLabel* firewall_status_ = nullptr;
    QPushButton* check_ = nullptr;
    QVBoxLayout* findings_ = nullptr;
    QLabel* guide_ = nullptr;
};

class ConsolePage : public QWidget {
  public:
    ConsolePage(QWidget* parent, MainWindow& app);
    void refresh_state();
    // Carries the new line together with a line that left the log, if there was one, so the view
    // can be kept in step without a full rerender.
    void line_added(const LogLine& line, const std::optional<LogLine>& removed);
    void rerender();
    std::string visible_text() const;
    void copy();
    void save();
    void clear();
    void send();
    void set_command(const std::string& text);
    void use_palette(const PaletteEntry& entry);
    void history_step(int step);
    QLabel* hint() const { return hint_; }
    QPlainTextEdit* view() const { return view_; }

  protected:
    // Returning true stops the event from reaching the watched object, so keys that are not
    // handled here must go on to the default.
    bool eventFilter(QObject* object, QEvent* event) override;

  private:
    bool is_shown(const LogLine& line) const;
    void append_to_view(const LogLine& line);

    MainWindow& app_;
    QComboBox* level_ = nullptr;
    QLineEdit* search_ = nullptr;
    QCheckBox* autoscroll_ = nullptr;
    QPlainTextEdit* view_ = nullptr;
    QLineEdit* command_ = nullptr;
    QPushButton* send_ = nullptr;
    QLabel* hint_ = nullptr;
    std::vector<std::string> history_;
    // Unsigned, while history_step takes a signed step: subtracting 1 at 0 would wrap to a huge
    // index, so the bound has to be tested first.
    std::size_t history_index_ = 0;
};

class AdvancedPage : public QWidget {
  public:
    AdvancedPage(QWidget* parent, MainWindow& app);
    void invalidate();
    void on_show();
    void render();
    void select(const std::string& section);
    void set_search(const std::string& text);
    void restore_defaults();
    void run_check();
    std::vector<KeySpec> keys_to_show() const;
    const std::string& current() const { return current_; }

  private:
    void add_row(QGridLayout* grid, int& row, const KeySpec& spec, bool searching);
    QWidget* make_widget(const KeySpec& spec, const std::optional<TomlValue>& value);
    void commit_text(const KeySpec& spec, QLineEdit* field);
    void commit(const KeySpec& spec, const TomlValue& value);
    void toggle_optional(const KeySpec& spec, bool on);

    MainWindow& app_;
    std::vector<SectionSpec> specs_;
    std::string current_;
    // Together with rendered_section_ this records what the page last drew; -1 and an empty
    // section stand for nothing drawn yet.
    int rendered_version_ = -1;
    std::string rendered_section_;
    std::map<std::pair<std::string, std::string>, std::string> errors_;
    std::map<std::string, QPushButton*> section_buttons_;
    QLineEdit* search_ = nullptr;
    QPushButton* restore_ = nullptr;
    QWidget* keys_ = nullptr;
    QScrollArea* key_scroll_ = nullptr;
};

class PaletteDialog : public QDialog {
  public:
    PaletteDialog(QWidget* parent, const PaletteEntry& entry, const nlohmann::json& status,
                  const std::filesystem::path& maps_dir);
    std::optional<std::string> result;
    // The typed value of each field, by name.
    std::map<std::string, std::string> values() const;
    void confirm();
    QWidget* field(const std::string& name) const;

  private:
    // The dialog's own copy, so the caller's entry may go away while the dialog is open.
    PaletteEntry entry_;
    std::vector<std::pair<std::string, QWidget*>> fields_;
};

class RotationDialog : public QDialog {
  public:
    RotationDialog(QWidget* parent, const std::vector<std::string>& offered,
                   const std::vector<std::string>& selected,
                   const std::vector<std::string>& recommended);
    // An empty optional and an empty list are different answers: the first is no result, the
    // second a rotation with no maps in it.
    std::optional<std::vector<std::string>> result;
    std::vector<std::pair<std::string, QCheckBox*>> vars;
    void confirm();
};

class WorkshopDialog : public QDialog {
  public:
    WorkshopDialog(MainWindow& app, std::filesystem::path maps_dir);
    ~WorkshopDialog() override;
    void scan();
    void show_items(const Outcome<std::vector<WorkshopItem>>& outcome);
    void do_import();
    std::vector<std::string> imported;
    QLabel* status_line() const { return status_; }

  private:
    MainWindow& app_;
    std::filesystem::path maps_dir_;
    std::vector<std::filesystem::path> extra_folders_;
    std::vector<WorkshopItem> items_;
    std::vector<std::pair<WorkshopItem, QCheckBox*>> vars_;
    std::optional<std::pair<std::string, std::string>> pending_message_;
    // The bool lives as long as its last holder. A callback that copied the pointer can therefore
    // still read it after the dialog is gone, when touching the dialog's own members would be
    // undefined.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QVBoxLayout* list_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* import_ = nullptr;
};

class MainWindow : public QWidget, public HostView {
  public:
    // The lock stays owned by the caller and has to outlive the window; by default there is none.
    // run() declares it ahead of the window, so it is destroyed after it.
    MainWindow(HostPaths paths, GuiState state, SingleInstance* lock = nullptr,
               bool start_workers = true);
    ~MainWindow() override;

    HostController& controller() { return *controller_; }
    HostPage* host_page() const { return host_page_; }
    NetworkPage* network_page() const { return network_page_; }
    ConsolePage* console_page() const { return console_page_; }
    AdvancedPage* advanced_page() const { return advanced_page_; }
    // The optional is empty while no document is loaded, so callers test it before use. It is
    // returned by reference: edits made through it reach the controller's document directly.
    std::optional<ConfigDocument>& doc() { return controller_->doc(); }
    const std::string& current_tab() const { return controller_->state.tab; }
    void show_tab(const std::string& name);
    void refresh_dirty();
    QLabel* header_state() const { return header_state_; }
    QLabel* dirty_label() const { return dirty_label_; }
    QLabel* footer_message() const { return footer_message_; }
    QPushButton* save_button() const { return save_button_; }
    void on_close();
    void copy_join_info();
    void check_updates();
    void set_clipboard(const std::string& text);
    // Virtual, as are the other message and file prompts, so a subclass can answer them without
    // opening a modal box.
    virtual void info_box(const std::string& text);
    // Yes, no or cancel: 1, 0 or -1.
    virtual int ask_cancel(const std::string& text);
    virtual std::optional<std::filesystem::path> ask_save_file(const std::string& name);
    bool closed() const { return closed_; }

    // HostView
    void state_changed() override;
    void dirty_changed() override { refresh_dirty(); }
    void document_changed(const std::string& source) override;
    void document_reloaded() override { host_page_->load_from_doc(); }
    void log_added(const LogLine& line, const std::optional<LogLine>& removed) override;
    void footer(const std::string& text, std::string_view colour = colour::MUTED) override;
    void error_box(const std::string& text) override;
    void warning_box(const std::string& text) override;
    bool ask(const std::string& text, bool warning = false) override;
    void push_host() override { host_page_->push_to_doc(); }
    void status_changed() override { host_page_->refresh_status(); }
    void hide_first_run() override { host_page_->hide_first_run(); }
    void forward_status(const std::string& text, std::string_view colour) override {
        network_page_->set_forward_status(text, colour);
    }
    void saved() override { advanced_page_->invalidate(); }
    void addresses_changed() override { network_page_->refresh_addresses(); }
    void later(int ms, std::function<void()> call) override;
    void close_finished() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QWidget* build_header();
    QWidget* build_tabbar();
    QWidget* build_footer();
    void restore_geometry();
    void remember_geometry();
    void set_icon();

    // Members are destroyed in reverse order, so the two timers below stop before the controller
    // goes and cannot fire into a freed one.
    std::unique_ptr<HostController> controller_;
    QLabel* header_state_ = nullptr;
    std::map<std::string, QPushButton*> tab_buttons_;
    QLabel* dirty_label_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QLabel* footer_message_ = nullptr;
    std::optional<std::pair<std::string, std::string>> early_footer_;  // text, tint
    QStackedWidget* stack_ = nullptr;
    HostPage* host_page_ = nullptr;
    NetworkPage* network_page_ = nullptr;
    ConsolePage* console_page_ = nullptr;
    AdvancedPage* advanced_page_ = nullptr;
    std::map<std::string, QWidget*> pages_;
    QTimer drain_timer_;
    QTimer poll_timer_;
    bool closed_ = false;
};

}  // namespace kelvarn::desktop
