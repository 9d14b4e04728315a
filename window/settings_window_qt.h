// The Qt settings window bound to a frmMain: its controls, the browse dialog
// and saving on leaving. Qt only; not for core code.
#ifndef TAVRIN_SETTINGS_SETTINGS_WINDOW_QT_H_
#define TAVRIN_SETTINGS_SETTINGS_WINDOW_QT_H_

#include <QDialog>
#include <QSize>
#include <cstdint>
#include <string>

#include "settings/frm_main.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace tavrin {

class SignFileDialog;

// Pixels for a length in twips (1440 to the inch) at dpi dots per inch,
// rounded to the nearest pixel: 15 twips a pixel at 96.
int TwipsToPixels(int twips, double dpi);

// The window. Its children carry the control names of the form as object
// names (chkSign, Label3_0, Line1_1...). The form's size is that of its
// inside; the window manager's frame goes around it. Leaving it by Exit or
// by any close request saves txtSign, chkSign and chkEach once with
// SaveSettings to the settings path; a failed save is reported (ReportError)
// before the window goes. Then it hides (ending exec).
class SettingsWindow : public QDialog {
  Q_OBJECT

 public:
  // Takes form's values. dialog is not owned and must outlive the window.
  SettingsWindow(const frmMain& form, std::string settings_path,
                 SignFileDialog* dialog, QWidget* parent = nullptr);

  // The signature path to store: the bytes it was loaded with while the text
  // shown is unchanged (a path stored in Shift_JIS keeps naming its file),
  // else the text as typed, in UTF-8.
  std::string SignText() const;
  // Each box 1 when checked, else 0.
  int16_t SignFlag() const;
  int16_t EachFlag() const;
  // Whether leaving the window saved the settings (false before leaving).
  bool Saved() const { return saved_ok_; }

  // The form's inside in device-independent pixels, from its twips.
  QSize ClientSize() const;

  void done(int result) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The children, in the form's order (the order they stack in).
  void BuildControls(const frmMain& form);
  void BuildHeading(const frmMain& form);
  void BuildSignatureFrame();
  void BuildButtons();
  void ConnectControls();
  void Browse();
  int X(int twips) const { return TwipsToPixels(twips, dpi_x_); }
  int Y(int twips) const { return TwipsToPixels(twips, dpi_y_); }

  std::string settings_path_;
  SignFileDialog* dialog_;
  double dpi_x_;
  double dpi_y_;
  std::string loaded_sign_bytes_;
  QString loaded_sign_text_;
  bool left_ = false;
  bool saved_ok_ = false;
  QCheckBox* chkSign_ = nullptr;
  QCheckBox* chkEach_ = nullptr;
  QLineEdit* txtSign_ = nullptr;
  QPushButton* btnRef_ = nullptr;
  QPushButton* btnExit_ = nullptr;
};

// The text a stored path is shown as: UTF-8 as it is, other bytes decoded
// from the locale's character set or else CP932 (Shift_JIS), the way mail
// and signature files are read.
QString StoredPathText(const std::string& bytes);

}  // namespace tavrin

#endif  // TAVRIN_SETTINGS_SETTINGS_WINDOW_QT_H_
