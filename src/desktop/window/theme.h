#pragma once

// The look shared by the window, its pages and dialogs: fonts with the process-private heading
// font, and the small kit of themed widget makers.

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/window/colours.h"

namespace kelvarn::desktop {

inline constexpr std::string_view HEADING_FAMILY = "Barlow Condensed";

inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string ss(const QString& text) {
    return text.toStdString();
}

QString body_family();
QString mono_family();
QFont heading_font(int size = 20);
QFont body_font(int size = 13, bool bold = false);
QFont mono_font(int size = 12);

// The folder of the window's data files (assets, fonts): server_gui beside the program.
std::filesystem::path gui_dir();
// Registers every .ttf of the fonts folder for this process; whether all were registered.
bool register_fonts(const std::filesystem::path& font_dir = gui_dir() / "fonts");
// Whether the heading family is known now; later heading fonts use it when it is.
bool detect_heading_font();
bool has_heading_font();

// The stylesheet of the whole application.
QString application_style();

// A text's colour as a stylesheet fragment.
QString colour_style(std::string_view colour);
void set_colour(QWidget* widget, std::string_view colour);

class Card : public QFrame {
  public:
    Card(QWidget* parent, const std::string& title, const std::string& subtitle = {});
    QGridLayout* body() const { return body_; }
    QHBoxLayout* header() const { return header_; }

  private:
    QGridLayout* body_;
    QHBoxLayout* header_;
};

QLabel* field_label(QGridLayout* grid, const std::string& text, int row,
                    const std::string& hint = {});
QPushButton* accent_button(QWidget* parent, const std::string& text,
                           std::function<void()> command = {});
QPushButton* quiet_button(QWidget* parent, const std::string& text,
                          std::function<void()> command = {});
void style_accent(QPushButton* button, std::string_view fill, std::string_view hover,
                  std::string_view text_colour = "#f4f1e4");
QLineEdit* entry(QWidget* parent, const std::string& text = {});
void set_entry_border(QLineEdit* field, std::string_view border);
QComboBox* option_menu(QWidget* parent, const std::vector<std::string>& values,
                       std::function<void(const std::string&)> command = {});
void set_options(QComboBox* menu, const std::vector<std::string>& values);
QCheckBox* switch_box(QWidget* parent, const std::string& text,
                      std::function<void(bool)> command = {});
QLabel* note(QWidget* parent, const std::string& text = {}, std::string_view colour = colour::MUTED,
             int size = 12, int wrap = 520);

// A row of exclusive buttons.
class Segmented : public QWidget {
  public:
    Segmented(QWidget* parent, const std::vector<std::string>& values,
              std::function<void(const std::string&)> command = {});
    std::string value() const { return value_; }
    // Selects without calling the command.
    void set_value(const std::string& value);
    void set_enabled(bool on);
    const std::vector<QPushButton*>& buttons() const { return buttons_; }

  private:
    void restyle();
    std::vector<QPushButton*> buttons_;
    std::vector<std::string> values_;
    std::string value_;
    std::function<void(const std::string&)> command_;
};

// Creates the folder when missing and shows it in the file manager.
void open_path(const std::filesystem::path& folder);
void open_url(std::string_view address);

void draw_logo(QPainter& painter, double x, double y, double s);

class LogoWidget : public QWidget {
  public:
    explicit LogoWidget(QWidget* parent);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kelvarn::desktop
